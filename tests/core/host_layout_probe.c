/* The host records' slot positions, checked where the compiler lays them
 * out: slot n of async_glue (the label is slot 0) and position n of
 * ldap_client_ops sit n function pointers from the record's start, on
 * every platform the library is built for. Hosts fill these records by
 * position, so a field added or moved in the wrong place must not build. */
#include <stddef.h>

#include "vexcore/async_glue.h"
#include "vexcore/ldap_client.h"

#define SLOT(n) ((n) * sizeof(void (*)(void)))
#define GLUE_AT(field, n) _Static_assert(offsetof(async_glue, field) == SLOT(n), "async_glue slot " #n " is " #field)
#define OPS_AT(field, n) \
    _Static_assert(offsetof(ldap_client_ops, field) == SLOT(n), "ldap_client_ops position " #n " is " #field)

_Static_assert(offsetof(async_glue, label) == 0, "the label is slot 0");
GLUE_AT(disp_engine, 1);
GLUE_AT(handle_new, 2);
GLUE_AT(handle_release, 3);
GLUE_AT(unused4, 4);
GLUE_AT(schedule, 5);
GLUE_AT(timer, 6);
GLUE_AT(unused7, 7);
GLUE_AT(last_error, 8);
GLUE_AT(block, 9);
GLUE_AT(complete, 10);
GLUE_AT(complete_dispose, 11);
GLUE_AT(cookie, 12);
GLUE_AT(cookie_new, 13);
GLUE_AT(attach, 14);
GLUE_AT(unused15, 15);
GLUE_AT(stream_new, 16);
GLUE_AT(stream_wrap, 17);
GLUE_AT(stream_close, 18);
GLUE_AT(read_timeout, 19);
GLUE_AT(write_timeout, 20);
GLUE_AT(connect, 24);
GLUE_AT(write_async, 28);
GLUE_AT(read_async, 29);
GLUE_AT(write, 30);
GLUE_AT(read, 31);
GLUE_AT(tls_started, 36);
GLUE_AT(tls_start, 41);
GLUE_AT(wrapped, 42);
GLUE_AT(stream_error, 43);
GLUE_AT(error_text, 44);
_Static_assert(sizeof(async_glue) == SLOT(45), "async_glue ends with slot 44");

OPS_AT(search_st, 1);
OPS_AT(get_dn, 19);
OPS_AT(first_entry, 20);
OPS_AT(next_entry, 21);
OPS_AT(count_entries, 22);
OPS_AT(get_values, 26);
OPS_AT(get_values_len, 27);
OPS_AT(free_values, 34);
OPS_AT(free_values_len, 35);
OPS_AT(free_result, 36);
OPS_AT(free_text, 37);
OPS_AT(err2string, 44);
OPS_AT(search_s, 45);
_Static_assert(sizeof(ldap_client_ops) == SLOT(46), "ldap_client_ops ends with position 45");
_Static_assert(offsetof(ldap_client, ops) == 0, "a client handle starts with its table");

int main(void) { return 0; }
