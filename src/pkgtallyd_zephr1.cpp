// Package entry of the Tcl extension.
#include <tcl.h>

#include "tallyd/cr.h"
#include "tallyd/diag.h"

// Makes the extension loadable: Tcl 8.6 stubs are required first, then the exit flag is cleared,
// progname set for diagnostics and the package provided as version 1.0.
int library_has_exited = 0;

extern "C" __attribute__((visibility("default"))) int Tallydzephr1d_Init(Tcl_Interp* interp) {
    if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) return TCL_ERROR;
    library_has_exited = 0;
    progname = "tallydzephr1D";
    ddlPrintf("info", "%s: package is initialized\n", progname.c_str());
    int rc = Tcl_PkgProvide(interp, "tallydzephr1D", "1.0");
    if (rc != 0) return rc;
    return TCL_OK;
}
