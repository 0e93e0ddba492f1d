// Package entry and the four Tcl commands. Every command catches the fatal-error unwind and
// allocation failures itself: nothing may unwind through Tcl's C frames.
#include <tcl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "control/cr.h"
#include "control/diag.h"
#include "control/pkgtallyd_state.h"
#include "host/host.h"
#include "output/cache.h"
#include "tallydzephr1D/tallydzephr1D.h"

namespace {

constexpr const char* exited_text = "tallydzephr1D exited on error";

void append(Tcl_Interp* interp, const std::string& text) {
    Tcl_AppendResult(interp, text.c_str(), static_cast<char*>(nullptr));
}

// The exited reply of every command but the system query: the text, result 1, and an error
// code an agent can test without matching the text.
int exited_reply(Tcl_Interp* interp) {
    append(interp, exited_text);
    Tcl_SetErrorCode(interp, "TALLYD", "EXITED", static_cast<char*>(nullptr));
    return TCL_ERROR;
}

// " --" for each argument after the command word: record, name and one per property.
std::string placeholders(int argc) {
    std::string text;
    for (int i = 1; i < argc; i++) text += " --";
    return text;
}

void append_number(Tcl_Interp* interp, int value) {
    Tcl_AppendElement(interp, std::to_string(value).c_str());
}

// The query's elements are handed over and dropped at once; a later call starts clean.
void clear_elements() {
    for (std::string& e : a) std::string().swap(e);
    g_index = 0;
}

// An allocation failure reported the way the allocation functions report theirs.
void report_malloc() { _error2("malloc\n"); }

// A fatal error outside the query ends the library as one inside it does.
int exit_on_error(Tcl_Interp* interp) {
    library_has_exited = 1;
    Tcl_ResetResult(interp);
    return exited_reply(interp);
}

int query(Tcl_Interp* interp, int argc, const char* argv[]) {
    const char* spec = argv[1];
    const bool is_system = std::strcmp(spec, "system") == 0;
    const int walk = std::atoi(argv[2]);
    int rc;
    do {
        rc = config_get_properties(a, spec, walk, argc - 3, argv + 3);
        if (is_system) {
            append_number(interp, platform_data_changed);
            platform_data_changed = 0;
            Tcl_AppendElement(interp, "AVAILABLE");
            int model = 0;
            int config = 0;
            get_prom_changed_value(&model, 0);
            get_prom_changed_value(&config, 1);
            append_number(interp, model);
            append_number(interp, config);
        }
        if (rc == 0 || rc == 1) {
            for (int i = 0; i < g_index; i++) {
                Tcl_AppendElement(interp, a[static_cast<std::size_t>(i)].c_str());
                std::string().swap(a[static_cast<std::size_t>(i)]);
            }
            g_index = 0;
        } else if (walk != 0) {
            append(interp, "");
        } else {
            append(interp, placeholders(argc));
        }
    } while (rc == 1);
    return TCL_OK;
}

int cmdtallyd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
    g_index = 0;
    Tcl_ResetResult(interp);
    if (argc < 3) {
        Tcl_AppendResult(interp, "usage: ", argv[0],
                         " <spec> where spec is one of: system slot board ... ",
                         static_cast<char*>(nullptr));
        return TCL_ERROR;
    }
    if (!library_has_exited) {
        try {
            return query(interp, argc, argv);
        } catch (const fatal_error&) {
        } catch (const std::bad_alloc&) {
            report_malloc();
        }
        clear_elements();
        // Drop whatever the failed query had appended: the reply is the exited reply alone.
        Tcl_ResetResult(interp);
    }
    library_has_exited = 1;
    // Same shape as a live reply, so the agent parses both alike.
    if (std::strcmp(argv[1], "system") == 0) {
        Tcl_AppendResult(interp, "0 UNAVAILABLE 0 0", static_cast<char*>(nullptr));
        for (int i = 1; i < argc; i++) Tcl_AppendResult(interp, " --", static_cast<char*>(nullptr));
        return TCL_OK;
    }
    return exited_reply(interp);
}

int errdev_command(Tcl_Interp* interp, int argc, const char* argv[],
                   const char* (*operation)(const char*)) {
    Tcl_ResetResult(interp);
    if (library_has_exited) return exited_reply(interp);
    if (argc != 2) {
        Tcl_AppendResult(interp, "usage: ", argv[0],
                         " <dev> where device is name(Inst) or dimm(bd,grp,dimm)",
                         static_cast<char*>(nullptr));
        return TCL_ERROR;
    }
    try {
        operation(argv[1]);
        return TCL_OK;
    } catch (const fatal_error&) {
    } catch (const std::bad_alloc&) {
        report_malloc();
    }
    return exit_on_error(interp);
}

int cmderrdevadd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
    return errdev_command(interp, argc, argv, errdev_add);
}

int cmderrdevclear(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
    return errdev_command(interp, argc, argv, errdev_clear);
}

// Writes the cache to tmp and renames it over tree, so the tree file is always whole; on any
// failure the tree file is removed instead. Returns whether the tree file was replaced.
bool write_tree(const char* tree, const char* tmp) {
    std::FILE* file = open_pvlv_tree(tmp);
    if (file == nullptr) return false;
    int rc;
    try {
        rc = config_get_pvlv_properties(file);
    } catch (...) {
        close_pvlv_tree(file);
        throw;
    }
    // A failed close can lose buffered lines: such a file must not become the tree file.
    int closed = close_pvlv_tree(file);
    if (rc != 0) {
        _error2("config_get_pvlv_properties(%p) err %x. %s %d\n", static_cast<void*>(file),
                static_cast<unsigned>(rc), "pkgtallyd_zephr1", __LINE__);
        return false;
    }
    if (closed != 0) return false;
    rc = std::rename(tmp, tree);
    if (rc != 0) {
        _error("rename(%s,%s) err %x. %s %d\n", tmp, tree, static_cast<unsigned>(rc),
               "pkgtallyd_zephr1", __LINE__);
        return false;
    }
    return true;
}

int cmdpvlvtree(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
    Tcl_ResetResult(interp);
    if (argc < 3) {
        _error2("cmdpvlvtree() error args, argc %d != 3\n", argc);
        Tcl_AppendResult(interp, "usage: ", argv[0], " <tree filename>", " <tmp tree filename>",
                         static_cast<char*>(nullptr));
        return TCL_ERROR;
    }
    if (library_has_exited) {
        _error2("cmdpvlvtree() library has exited\n");
        return exited_reply(interp);
    }
    const char* tree = argv[1];
    const char* tmp = argv[2];
    try {
        if (!write_tree(tree, tmp)) remove_pvlv_tree(tree);
        return TCL_OK;
    } catch (const fatal_error&) {
    } catch (const std::bad_alloc&) {
        report_malloc();
    }
    remove_pvlv_tree(tree);
    return exit_on_error(interp);
}

struct command {
    const char* name;
    Tcl_CmdProc* proc;
};

constexpr command commands[] = {
    {"tallyd", cmdtallyd},
    {"tallyd_errdev_add", cmderrdevadd},
    {"tallyd_errdev_clear", cmderrdevclear},
    {"tallyd_pvlv_tree", cmdpvlvtree},
};

}  // namespace

extern "C" TALLYDZEPHR1D_API int Tallydzephr1d_Init(Tcl_Interp* interp) {
    if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) return TCL_ERROR;
    try {
        // Only an exited library is cleaned up: a live one is shared with other interpreters.
        if (library_has_exited) release_interrupted_cycle(0);
        library_has_exited = 0;
        progname = "tallydzephr1D";
        // A root replaced since the last query (or gone, and there again) is taken now.
        host::refresh_root();
    } catch (const std::bad_alloc&) {
        return TCL_ERROR;
    }
    ddlPrintf("info", "%s: package is initialized\n", progname.c_str());
    int rc = Tcl_PkgProvide(interp, "tallydzephr1D", "1.0");
    if (rc != 0) return rc;
    for (const command& c : commands)
        Tcl_CreateCommand(interp, c.name, c.proc, const_cast<char*>(c.name), nullptr);
    return TCL_OK;
}
