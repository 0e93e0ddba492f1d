// nlist over an ELF symbol file of the snapshot (the kernel's /dev/ksyms), read with libelf.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>

#include <cerrno>
#include <cstring>

#include "host/host.h"

namespace host {

namespace {

// Answers symbol lookups by scanning an ELF file's symbol tables once and matching every symbol
// name against the caller's list. Entries are zeroed before the file is opened, so a failed open
// leaves zeros, not stale values. The list ends at a null or empty name, and the walks over it all
// stop there.
void clear_entries(struct ::nlist* list) {
    for (struct ::nlist* e = list; e->n_name && *e->n_name; ++e) {
        e->n_value = 0;
        e->n_scnum = 0;
        e->n_type = 0;
        e->n_sclass = 0;
        e->n_numaux = 0;
    }
}

int count_entries(const struct ::nlist* list) {
    int n = 0;
    for (const struct ::nlist* e = list; e->n_name && *e->n_name; ++e) ++n;
    return n;
}

// Fills the entries from one symbol table section; returns how many it found.
int look_up(Elf* elf, Elf_Scn* scn, const GElf_Shdr& shdr, struct ::nlist* list,
            std::vector<bool>& found) {
    Elf_Data* data = elf_getdata(scn, nullptr);
    // A zero entry size would divide by zero below.
    if (!data || shdr.sh_entsize == 0) return 0;
    int hits = 0;
    std::size_t count = shdr.sh_size / shdr.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
        // sh_link is the section index of the string table holding this table's names.
        const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
        if (!name || !*name) continue;
        std::size_t k = 0;
        for (struct ::nlist* e = list; e->n_name && *e->n_name; ++e, ++k) {
            // The first symbol of a name wins. The scan goes on after a match, so a name listed
            // twice fills both entries.
            if (found[k] || std::strcmp(e->n_name, name) != 0) continue;
            e->n_value = static_cast<long>(sym.st_value);
            // Reserved indexes turn negative in a short: SHN_ABS, 0xfff1, becomes -15.
            e->n_scnum = static_cast<short>(sym.st_shndx);
            // st_info packs both values: 0x12 gives type 2 and binding 1.
            e->n_type = static_cast<unsigned short>(GELF_ST_TYPE(sym.st_info));
            e->n_sclass = static_cast<char>(GELF_ST_BIND(sym.st_info));
            found[k] = true;
            ++hits;
        }
    }
    return hits;
}

}  // namespace

int nlist(const char* path, struct ::nlist* list) {
    if (!list) {
        errno = EFAULT;
        return -1;
    }
    clear_entries(list);
    int wanted = count_entries(list);
    int fd = host::open(path, O_RDONLY);
    if (fd < 0) return -1;
    int result = -1;
    // libelf requires this version handshake before elf_begin.
    if (elf_version(EV_CURRENT) != EV_NONE) {
        if (Elf* elf = elf_begin(fd, ELF_C_READ, nullptr)) {
            if (elf_kind(elf) == ELF_K_ELF) {
                std::vector<bool> found(static_cast<std::size_t>(wanted), false);
                int hits = 0;
                // The full symbol table when there is one, else the dynamic one.
                for (Elf64_Word want : {Elf64_Word(SHT_SYMTAB), Elf64_Word(SHT_DYNSYM)}) {
                    bool had = false;
                    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn;
                         scn = elf_nextscn(elf, scn)) {
                        GElf_Shdr shdr;
                        if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != want) continue;
                        had = true;
                        hits += look_up(elf, scn, shdr, list, found);
                    }
                    // A full table ends the search even if names are still missing.
                    if (had) break;
                }
                // With 3 names wanted and 2 hits this is 1; an ELF file without symbol tables
                // gives 3, not -1.
                result = wanted - hits;
            }
            elf_end(elf);
        }
    }
    if (result < 0) errno = ENOEXEC;
    host::close(fd);
    return result;
}

}  // namespace host
