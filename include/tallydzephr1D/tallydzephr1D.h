// Kernel memory and symbols for other code in the agent (which may be C): /dev/kmem read at
// kernel addresses, symbols looked up in /dev/ksyms. No step of the sampling cycle uses them.
#pragma once

// A symbol to look up: the caller sets n_name (the list ends with an entry without name);
// the lookup fills the rest, or zeros it when the symbol is missing.
struct nlist {
    char* n_name;
    long n_value;
    short n_scnum;
    unsigned short n_type;
    char n_sclass;
    char n_numaux;
};

extern "C" {
int config_kvm_open();
int config_kvm_read(unsigned long address, char* buffer, int count);
int config_kvm_nlist(struct nlist* list);
int config_kvm_close(int arg);
}
