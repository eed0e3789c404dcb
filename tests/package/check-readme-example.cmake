# The README's C example is the consumer's pool_search.c, whole: fails when
# the two drift apart. cmake -DREADME=... -DEXAMPLE=... -P this-file
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
string(FIND "${readme}" "```c\n${example}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not hold ${EXAMPLE} verbatim in a ```c block")
endif()
