/* An agent in miniature: it exports its own ddlPrintf (as the public header declares it),
 * loads the package into a Tcl interpreter and checks that the package's log lines reach
 * its ddlPrintf, not the library's fallback. Exit 0 on success. */
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <tcl.h>
#include <tallydzephr1D/tallydzephr1D.h>

/* Records what reaches the host's ddlPrintf while main loads the package through Tcl, then
   compares the record with the one line expected at initialization. After that, main looks up
   symbols in the loaded library to check which are visible. The checks run in order and the first
   to fail ends the program with 1; wrong usage gives 2. */
static char last_level[32];
static char last_line[2048];
static int lines;

void ddlPrintf(const char *level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    /* Keeps the latest line only, cut to fit the buffer; the counter shows whether there were
       others. */
    vsnprintf(last_line, sizeof last_line, format, ap);
    va_end(ap);
    snprintf(last_level, sizeof last_level, "%s", level);
    lines++;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <package dir>\n", argv[0]);
        return 2;
    }
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp *interp = Tcl_CreateInterp();
    /* The path travels as a variable, not as script text, so spaces or brackets in it are not
       parsed by Tcl. */
    Tcl_Obj *dir = Tcl_NewStringObj(argv[1], -1);
    Tcl_SetVar2Ex(interp, "dir", NULL, dir, 0);
    if (Tcl_Eval(interp, "source [file join $dir pkgIndex.tcl]; package require tallydzephr1D") != TCL_OK) {
        fprintf(stderr, "package require failed: %s\n", Tcl_GetStringResult(interp));
        return 1;
    }
    const char *version = Tcl_GetStringResult(interp);
    if (strcmp(version, "1.0") != 0) {
        fprintf(stderr, "version %s, expected 1.0\n", version);
        return 1;
    }
    /* Had the library used its fallback, lines would still be 0. */
    if (lines != 1 || strcmp(last_level, "info") != 0 ||
        strcmp(last_line, "tallydzephr1D: package is initialized\n") != 0) {
        fprintf(stderr, "our ddlPrintf saw %d lines, last [%s] %s", lines, last_level, last_line);
        return 1;
    }
    /* What the agent may reach, and nothing of the library's inside. */
    char lib[4096];
    snprintf(lib, sizeof lib, "%s/libtallydzephr1D.so", argv[1]);
    /* RTLD_NOLOAD yields a handle only if this library is already loaded, so the checks below
       cannot pass on a fresh second copy. */
    void *handle = dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
    if (handle == NULL) {
        fprintf(stderr, "the loaded package is not %s\n", lib);
        return 1;
    }
    const char *exported[] = {"Tallydzephr1d_Init", "ddlPrintf", "platform", "samplecount",
                              "storagevec_list", "find_storage_by_prop", "tallyd_set_dlpi_timeout",
                              "config_kvm_open", "config_kvm_read", "config_kvm_nlist",
                              "config_kvm_close"};
    for (size_t i = 0; i < sizeof exported / sizeof exported[0]; i++) {
        if (dlsym(handle, exported[i]) == NULL) {
            fprintf(stderr, "%s is not exported\n", exported[i]);
            return 1;
        }
    }
    if (dlsym(handle, "library_has_exited") != NULL || dlsym(handle, "global_cache") != NULL) {
        fprintf(stderr, "library internals are exported\n");
        return 1;
    }
    /* Drops only the reference taken by dlopen above. */
    dlclose(handle);
    Tcl_DeleteInterp(interp);
    puts("host ddlPrintf received the package's log line");
    return 0;
}
