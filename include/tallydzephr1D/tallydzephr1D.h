/* What a program that loads the tallydzephr1D library may call: the exported C functions
 * and data, declared once. The library's own definitions include this header, so a
 * declaration and its definition cannot drift apart. Plain C (C99) and C++. */
#ifndef TALLYDZEPHR1D_H
#define TALLYDZEPHR1D_H

#include <stdint.h>

/* The library is built with hidden visibility; this marks what the agent may reach. */
#if defined(__GNUC__)
#define TALLYDZEPHR1D_API __attribute__((visibility("default")))
#else
#define TALLYDZEPHR1D_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The agent's debug log. The library carries a default definition that a host program
 * exporting its own ddlPrintf overrides. Levels used: "info" and "error". */
TALLYDZEPHR1D_API void ddlPrintf(const char *level, const char *format, ...);

/* Kernel memory and symbols for other code in the agent: /dev/kmem read at kernel
 * addresses, symbols looked up in /dev/ksyms. No step of the sampling cycle uses them.
 * A symbol to look up: the caller sets n_name (the list ends with an entry without name);
 * the lookup fills the rest, or zeros it when the symbol is missing. */
struct nlist {
    char *n_name;
    long n_value;
    short n_scnum;
    unsigned short n_type;
    char n_sclass;
    char n_numaux;
};

TALLYDZEPHR1D_API int config_kvm_open(void);
TALLYDZEPHR1D_API int config_kvm_read(unsigned long address, char *buffer, int count);
TALLYDZEPHR1D_API int config_kvm_nlist(struct nlist *list);
TALLYDZEPHR1D_API int config_kvm_close(int arg);

/* The registry of storage-device handlers other code may register. */
struct devtree_node;
struct disk_info;

struct storagevec {
    const char *sv_name;
    const char *sv_value;
    int (*sv_owns_disk)(struct devtree_node *controller, struct disk_info *disk,
                        const char *name, int unit);
    int (*sv_search)(void); /* called at the start of every disk discovery */
    struct devtree_node *(*sv_attach)(struct devtree_node *root);
};

struct storagevec_entry {
    struct storagevec *sv;
    struct storagevec_entry *next;
};

extern TALLYDZEPHR1D_API struct storagevec_entry *storagevec_list;
TALLYDZEPHR1D_API struct storagevec *find_storage_by_prop(const char *name, const char *value);

/* The sample number the root node shows as "sample#"; the agent may set it. */
extern TALLYDZEPHR1D_API int32_t samplecount;

/* The platform's name, null until the first cycle has set it. */
extern TALLYDZEPHR1D_API const char *platform;

/* The wait per acknowledgement of the data-link exchange; seconds >= 1. Returns 0, or -1
 * for a value out of range (the timeout stays). Without a call, TALLYD_DLPI_TIMEOUT in the
 * environment, read at the first discovery, sets it. */
TALLYDZEPHR1D_API int tallyd_set_dlpi_timeout(int32_t seconds);

#ifdef __cplusplus
}
#endif

#endif
