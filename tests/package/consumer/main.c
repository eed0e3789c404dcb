/* A program of a libvexcore user, built against the installed tree: runs
 * the README's pool search on the hosts named by its argument. */
#include <stdio.h>
#ifdef _WIN32
#include <winsock2.h>
#endif

int pool_search(const char *hosts);

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: consumer HOSTS\n");
        return 2;
    }
#ifdef _WIN32
    /* The library leaves starting Windows Sockets to its host. */
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
#endif
    return pool_search(argv[1]) == 0 ? 0 : 1;
}
