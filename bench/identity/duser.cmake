# Administrator questions on a loaded domain against a mutex + hash set
# floor, and the searches of a first load counted.
find_package(Threads REQUIRED)
add_executable(bench_duser ${CMAKE_CURRENT_LIST_DIR}/bench_duser.cpp)
target_link_libraries(bench_duser PRIVATE vexcore Threads::Threads)
