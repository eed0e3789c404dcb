#include <stdio.h>
#include <vexcore/lpool.h>

/* Prints the DNs of uid=bob below o=internet on `hosts`; 0, or the search's code. */
int pool_search(const char *hosts)
{
    lpool_ctx *pool;
    lpool_result *result;
    const char *attrs[] = {"cn", "mail", NULL}, *dn, *text = "";
    if (lpool_new(&pool, hosts, NULL, NULL, NULL, NULL) != 0)
        return -1;
    lpool_search(pool, &result, NULL, "o=internet", LPOOL_SCOPE_SUBTREE, "(uid=bob)", attrs,
                 NULL, NULL, NULL, NULL, NULL); /* no dispatcher: runs synchronously */
    int code = lpool_result_info(result, &text, NULL, NULL, NULL, NULL);
    for (lpool_entry *e = lpool_first_entry(result); e; e = lpool_next_entry(e))
        if (lpool_entry_info(e, &dn, NULL, NULL, NULL, NULL) == 0)
            printf("dn: %s\n", dn);
    if (code != 0)
        printf("search failed: %s (%d)\n", text, code);
    lpool_result_release(pool, result);
    lpool_release(pool);
    return code;
}
