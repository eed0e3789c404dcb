/* fxml: a small in-place XML parser, and scans that walk, query and edit its
 * trees.
 *
 * Conventions of the family:
 * - A tree (fxml_tree) is caller-owned storage filled by fxml_init and
 *   emptied by fxml_cleanup. Its nodes live in one array, in document order:
 *   a node, then its attributes, then its content, then its next sibling.
 *   Links between nodes are indexes into that array, -1 for none.
 * - The parser allocates no strings: names and values are written back, as
 *   terminated strings, into the text being parsed, so a buffer parsed in
 *   place (copy 0) is changed by the parse and must outlive the tree. A
 *   copy-mode or file parse keeps its own copy, owned by the tree.
 * - Every distinct name is stored once per tree and known by a small id
 *   (fixed ids 1-7 below, then 8, 9, ... in order of first appearance).
 * - Results: 0 for success, -1 for failure. A failing parse or replacement
 *   writes a message with its line and column into the error record of the
 *   tree or scan; messages are never cleared, fxml_fileerror and
 *   fxml_scanerror report the last one.
 * - Memory comes from the library's default allocator. A tree or scan
 *   belongs to one thread at a time; nothing here keeps global state. */
#ifndef VEXCORE_FXML_H
#define VEXCORE_FXML_H

#include <stddef.h>
#include <stdint.h>

#include "vexcore/vexcore_export.h"

VEXCORE_BEGIN_DECLS

/* Node types: the low 8 bits of fxml_node.type. */
enum {
    FXML_ELEMENT = 0,
    FXML_ATTRIBUTE = 1,
    FXML_PI = 2,          /* processing instruction; target "xml": the declaration */
    FXML_COMMENT = 3,     /* no name (id 0) */
    FXML_DOCTYPE = 4,     /* named by the root element's name */
    FXML_EXTERNALID = 5,  /* child of a DOCTYPE: SYSTEM or PUBLIC and its literal */
    FXML_CHARDATA = 6     /* text after a child node; carries its parent's name */
};

/* Flags above the type in fxml_node.type. */
#define FXML_TYPE_MASK 0xFF
#define FXML_FLAG_CDATA 0x100     /* a CDATA section was read into the value */
#define FXML_FLAG_DECODED 0x800   /* a reference was decoded into the value */
#define FXML_FLAG_CLOSED 0x8000   /* the node has ended */

/* Ids every tree gives these names. */
enum {
    FXML_ID_XML = 1,
    FXML_ID_VERSION = 2,
    FXML_ID_ENCODING = 3,
    FXML_ID_STANDALONE = 4,
    FXML_ID_XMLNS = 5,
    FXML_ID_SYSTEM = 6,
    FXML_ID_PUBLIC = 7
};

/* Flags of fxml_init; other bits are stored with no effect.
 * FXML_CHECK_UTF8: refuse text that is not well-formed UTF-8 or holds a
 * character XML forbids beyond ASCII (surrogates, U+FFFE, U+FFFF, above
 * U+10FFFF). Without it such bytes are copied as they are. ASCII text costs
 * the same either way; text mostly outside ASCII parses about 2-3x slower
 * with the check. The control characters XML forbids (NUL among them) are
 * refused in every case. */
#define FXML_CHECK_UTF8 0x1000

/* Scan flags (fxml_beginscan). */
#define FXML_SCAN_CHUNKS 1        /* keep a list of value chunks */
#define FXML_SCAN_MALLOCED 2      /* fxml_free releases values with free() */
#define FXML_SCAN_SKIP_COMMENTS 4 /* fxml_go and fxml_inorder pass over comments */

/* Movement codes of fxml_go: one of the four moves, optionally plus
 * FXML_GO_BYNAME; a negative code stays on the current node. */
#define FXML_GO_NEXT 0
#define FXML_GO_CHILD 1
#define FXML_GO_PARENT 2
#define FXML_GO_ATTRIBUTE 3
#define FXML_GO_BYNAME 4

typedef struct fxml_error {
    int32_t code;      /* errno of a failed file read (12: out of memory), else 0 */
    int32_t kind;      /* 2 after a file read error, else 0 */
    int32_t line;      /* of the last parse error, from 1 */
    int32_t column;    /* of the last parse error, from 1 */
    char message[256]; /* terminated; empty means no error */
} fxml_error;

typedef struct fxml_node {
    int32_t name;      /* name id; 0 for comments */
    int32_t prefix;    /* namespace prefix id; 0 for none */
    int32_t length;    /* value bytes without the terminator; -1 until finished */
    int32_t srclength; /* length plus the bytes reference decoding removed; -1 until set */
    uint32_t type;     /* node type (low 8 bits) and FXML_FLAG_ bits */
    int32_t nattrs;    /* attribute nodes that directly follow this one */
    int32_t column;    /* where the node's name (or the node) began, from 1 */
    int32_t line;
    int32_t next;      /* next sibling (attributes chain only to attributes), or -1 */
    int32_t child;     /* first non-attribute child, or -1 */
    int32_t parent;    /* enclosing node, or -1 at the top level */
    char *value;       /* start of the value in the parsed text */
} fxml_node;

typedef struct fxml_name {
    int32_t id;
    int32_t length;
    const char *text; /* terminated */
    int32_t next;     /* -1: lookups go through the tree's private index */
} fxml_name;

/* A text buffer a tree keeps alive for nodes it took from another tree. */
typedef struct fxml_retained {
    struct fxml_retained *next;
    char *buffer;
} fxml_retained;

typedef struct fxml_tree {
    fxml_node *nodes;         /* null until the first node is made */
    fxml_name *names;         /* entry of id n at index n - 1 */
    void *buckets;            /* private index over the names, hashsize slots */
    fxml_retained *retained;  /* buffers adopted from replacement trees */
    char *buffer;             /* the tree's own copy of the parsed text, or null */
    int32_t flags;            /* given to fxml_init */
    int32_t nodecount;
    int32_t nodecapacity;
    int32_t namecount;
    int32_t namecapacity;
    int32_t hashsize;         /* slots of the index, grows with the names */
    fxml_error error;
} fxml_tree;

/* A block of values a scan may keep for callers that allocate through it. */
typedef struct fxml_chunk {
    struct fxml_chunk *next;
    uint32_t used;
    uint32_t capacity;
    /* `capacity` bytes of data follow */
} fxml_chunk;

typedef struct fxml_scan {
    fxml_tree *tree;
    fxml_chunk *chunks;   /* first chunk, or null */
    fxml_chunk *current;  /* chunk values are taken from */
    char *lastvalue;      /* last value taken from the current chunk, or null */
    int32_t flags;
    int32_t node;         /* index of the node the scan stands on */
    int32_t depth;        /* below the starting node, kept by fxml_inorder */
    fxml_error error;
} fxml_scan;

/* Clears *tree and makes it ready for one parse. `version` must be 0;
 * `flags` is stored (FXML_CHECK_UTF8 above). Returns 0, or -1 (nothing
 * held) when the version is wrong or memory is short. */
VEXCORE_API int fxml_init(fxml_tree *tree, int version, int flags);

/* Parses `length` bytes at `data`. With `copy` non-zero the tree parses a
 * terminated copy it owns (refused when it already owns one); with `copy` 0
 * it rewrites `data`, which need not be terminated and must outlive the
 * tree. Nothing past `length` is read. A second parse appends its nodes at
 * the top level. Returns 0 (also for length 0: no nodes) or -1; after a
 * failure the nodes made so far stay. */
VEXCORE_API int fxml_parsedata(fxml_tree *tree, char *data, size_t length, int copy);

/* Reads the file `path` (binary), or standard input when `path` is null,
 * into a buffer the tree owns and parses it in place. Refused when the tree
 * already owns a buffer. Returns 0 or -1. */
VEXCORE_API int fxml_parsefile(fxml_tree *tree, const char *path);

/* Id of a name in the tree's table, or -1. `length` < 0: `name` is
 * terminated; 0: never matches. */
VEXCORE_API int fxml_str2id(fxml_tree *tree, const char *name, int length);

/* Copies the tree's error record to *error; -1 when it holds a message. */
VEXCORE_API int fxml_fileerror(fxml_tree *tree, fxml_error *error);

/* Frees everything the tree holds. fxml_init must run again before reuse;
 * a second cleanup does nothing. */
VEXCORE_API void fxml_cleanup(fxml_tree *tree);

/* Clears *scan and sets it on node 0 of `tree`, which it does not own. With
 * FXML_SCAN_CHUNKS makes a first chunk of 1000 bytes. `version` must be 0.
 * Returns 0 or -1. */
VEXCORE_API int fxml_beginscan(fxml_scan *scan, int version, int flags, fxml_tree *tree);

/* Moves as `how` says (FXML_GO_*). With FXML_GO_BYNAME the name looked for
 * is read from *name and *namelen (< 0: terminated) before they are
 * overwritten. Reports the node reached through the non-null pointers:
 * type, terminated name (null without one), name length, attribute count,
 * 1 when it has a child. Returns 0, or -1 with the scan where it was. */
VEXCORE_API int fxml_go(fxml_scan *scan, int how, int *type, const char **name, int *namelen,
                        int *nattrs, int *haschildren);

/* One step of a depth-first walk, parents before children, attributes never
 * visited; reports like fxml_go plus the depth below the starting node.
 * Returns 0, or -1 when the walk is over: the scan is then left on the last
 * top-level node, at its depth (0 for a walk started on a top-level node),
 * and nothing is reported. */
VEXCORE_API int fxml_inorder(fxml_scan *scan, int *type, const char **name, int *namelen,
                             int *nattrs, int *haschildren, int *depth);

/* The value of the current node, of its first child named `child` (if
 * given) and/or of that node's attribute `attribute` (if given), with white
 * space trimmed from both ends. *value points into the tree's text and is
 * not terminated at *length; a node without a value gives length -1.
 * Returns 0 or -1. */
VEXCORE_API int fxml_getvalue(fxml_scan *scan, const char *child, const char *attribute,
                              const char **value, int *length);

/* Replaces the current node, its attributes and content by every node of
 * `other`, whose buffers this tree adopts; `other` is then cleaned up (init
 * it again before reuse). A node without a next sibling can be replaced
 * only when it has no children. Refuses attributes, an empty `other` and the
 * scan's own tree. On failure both trees stay as they were and the scan's
 * error record says why. Returns 0 or -1. */
VEXCORE_API int fxml_replace(fxml_scan *scan, fxml_tree *other);

/* Releases a value by the scan's flags: with FXML_SCAN_CHUNKS the last value
 * taken is given back to its chunk, with FXML_SCAN_MALLOCED it is free()d. */
VEXCORE_API void fxml_free(fxml_scan *scan, void *value);

/* Ends the scan's use of its chunks: hands the list to *chunks when given
 * (release it with fxml_freecdata), else frees it. */
VEXCORE_API void fxml_endscan(fxml_scan *scan, fxml_chunk **chunks);

/* Frees every chunk of the list at *chunks and sets *chunks to null. */
VEXCORE_API void fxml_freecdata(fxml_chunk **chunks);

/* Copies the scan's error record to *error; -1 when it holds a message. */
VEXCORE_API int fxml_scanerror(fxml_scan *scan, fxml_error *error);

VEXCORE_END_DECLS

#endif
