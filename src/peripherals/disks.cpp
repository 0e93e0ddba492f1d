// Disk and CD-ROM discovery: the raw disk directory reduced to one entry per device, each
// device probed for its controller information, one record per device kept across cycles.
#include "peripherals/disks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/diag.h"
#include "core/misc.h"
#include "kernel/pti.h"
#include "tallydzephr1D/tallydzephr1D.h"

// Finds the disks and CD-ROM drives of the raw disk directory and keeps one record per device
// between cycles. disk_search drives a cycle: it refreshes the name list if the directory changed,
// clears the present mark on the records, probes each listed name with check_disk, then sweeps out
// records left unmarked. Records sit in two tables that must hold the same set: the
// driver-and-unit table owns them, the name table only points at them. Controllers and controller
// types are shared by the records and stay listed until disks_reset.
hash_t disk_byni = nullptr;
hash_t disk_byname = nullptr;
std::int32_t diskcnt = 0;
const char* disk_directory = "/dev/rdsk";
ctlr_type* ctlr_types = nullptr;
int ctlrtypecnt = 0;
ctlr_info* ctlr_list = nullptr;
int ctlrcnt = 0;
disk_name* disk_names = nullptr;
int disk_name_count = 0;

namespace {

host::file_stamp disk_directory_stamp;  // the directory at the last successful listing
// True until a listing has succeeded and both tables exist; until then disk_byni may be null, so
// code that can run earlier has to test it.
bool first_disk_cycle = true;

std::string field_text(const char* field) {
    // The fixed-width field may fill all DK_DEVLEN bytes without a terminator, so the length is
    // bounded before copying.
    return std::string(field, strnlen(field, host::DK_DEVLEN));
}

// The part of a disk name after "c", digits, an optional "t" and digits, "d" and digits;
// null when the name does not start that way.
const char* after_ctd(const char* name) {
    // For "c0t3d0s2" this returns "s2", for "c0d0s0" it returns "s0", and for "c0t3d0" the empty
    // string. An empty name stops at the first test.
    const char* p = name;
    if (*p++ != 'c') return nullptr;
    while (std::isdigit(static_cast<unsigned char>(*p))) p++;
    if (*p == 't') {
        p++;
        while (std::isdigit(static_cast<unsigned char>(*p))) p++;
    }
    if (*p++ != 'd') return nullptr;
    while (std::isdigit(static_cast<unsigned char>(*p))) p++;
    return p;
}

std::string key_of(const disk_info* r) { return makekey_ni(r->driver, r->unit); }

void free_disk_names() {
    while (disk_names) {
        disk_name* next = disk_names->next;
        delete disk_names;
        disk_names = next;
    }
    disk_name_count = 0;
}

void add_disk_name(const std::string& name, const char* entry) {
    // The name is what the disk is known by, while the path keeps the directory entry that gets
    // opened: "c0t3d0" goes with "/dev/rdsk/c0t3d0s2".
    disk_names = new disk_name{name, std::string(disk_directory) + "/" + entry, disk_names};
    disk_name_count++;
}

// A record leaves both tables (and is released) so that a newer one can take its place.
void evict(disk_info* old) {
    // file_record passes its lookup results straight in, so null means that nothing held the key
    // or name.
    if (old == nullptr) return;
    // The name entry goes first, while the record is still alive. Comparing with old keeps an
    // entry that by now belongs to another record.
    if (h_lookup(disk_byname, old->name) == old) h_remove(disk_byname, old->name, nullptr);
    // The key is built as a separate string before h_remove, which releases the record it is made
    // from.
    std::string key = key_of(old);
    if (h_lookup(disk_byni, key) == old) h_remove(disk_byni, key, free_disk_infot);
}

// Enters a new record in both tables. Whatever held its driver-instance key or its name
// leaves both tables first, so the two always hold the same records.
void file_record(disk_info* rec) {
    std::string key = key_of(rec);
    evict(static_cast<disk_info*>(h_lookup(disk_byni, key)));
    // If one record held both the key and the name, the first evict already took it out of both
    // tables and this lookup finds nothing.
    evict(static_cast<disk_info*>(h_lookup(disk_byname, rec->name)));
    h_enter(disk_byni, key, rec, free_disk_infot);
    // No release function is given here: the record belongs to disk_byni, and a second owner would
    // free it twice.
    h_enter(disk_byname, rec->name, rec, nullptr);
}

ctlr_type* find_ctlr_type(const host::dk_cinfo& ci) {
    std::string name = field_text(ci.dki_cname);
    // A type is the pair of number and name; the same number under another name gets its own
    // entry.
    for (ctlr_type* t = ctlr_types; t; t = t->next)
        if (t->type == ci.dki_ctype && t->name == name) return t;
    ctlr_types = new ctlr_type{ci.dki_ctype, name, ctlr_types};
    ctlrtypecnt++;
    return ctlr_types;
}

bool same_controller(const host::dk_cinfo& a, const host::dk_cinfo& b) {
    return field_text(a.dki_cname) == field_text(b.dki_cname) && a.dki_addr == b.dki_addr &&
           a.dki_space == b.dki_space && a.dki_ctype == b.dki_ctype && a.dki_cnum == b.dki_cnum;
}

ctlr_info* find_ctlr(const host::dk_cinfo& ci, ctlr_type* type) {
    for (ctlr_info* c = ctlr_list; c; c = c->next)
        if (same_controller(c->cinfo, ci)) return c;
    // The new entry keeps the whole cinfo of the device that introduced it, so later devices on
    // the same controller share that copy.
    ctlr_list = new ctlr_info{ci, type, ctlr_list};
    ctlrcnt++;
    return ctlr_list;
}

void clear_flags(std::uint32_t mask) {
    // Zero rewinds the table's cursor and one steps it. The table must exist, so callers check for
    // it or create it first.
    h_next(disk_byni, 0);
    while (auto* r = static_cast<disk_info*>(h_next(disk_byni, 1))) r->flags &= ~mask;
}

// Releases the records not found in this cycle and empties the mount lists of the others.
// Every removal restarts the table walk, so this ends after a walk that removes nothing.
void sweep() {
    for (;;) {
        disk_info* gone = nullptr;
        h_next(disk_byni, 0);
        while (auto* r = static_cast<disk_info*>(h_next(disk_byni, 1))) {
            if (!(r->flags & DI_PRESENT)) {
                // The record is only remembered here and evicted after the walk has been left,
                // because a removal disturbs the cursor.
                gone = r;
                break;
            }
            free_mnt_list(r->mounts);
            r->mounts = nullptr;
        }
        if (gone == nullptr) return;
        evict(gone);
    }
}

}  // namespace

int whole_disk_name(const char* name) {
    const char* p = after_ctd(name);
    // Only slice 2 stands for the whole disk: "c0t3d0s2" matches, "c0t3d0s0" and "c0t3d0s20" do
    // not.
    return p && std::strcmp(p, "s2") == 0;
}

// True for any slice name, such as "c0t3d0s0" or "c0t3d0s10"; anything after the slice digits
// makes it false.
int conventional_name(const char* name) {
    const char* p = after_ctd(name);
    if (p == nullptr || *p++ != 's') return 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) p++;
    return *p == '\0';
}

int canonical_name(const char* name) {
    const char* p = after_ctd(name);
    // Nothing may follow the "d" digits: "c0t3d0" passes, "c0t3d0s2" does not.
    return p && *p == '\0';
}

std::string& canonicalize_name(std::string& dst, const char* src) {
    // A path is cut after its last slash, other text starts at its first "c". "/dev/rdsk/c0t3d0s2"
    // gives "c0t3d0s2" and then, cut at the last "s", "c0t3d0". Without a leading "c" the result
    // is empty. src must not point into dst, which is cleared before the part is copied.
    const char* part;
    if (*src == '/')
        part = std::strrchr(src, '/') + 1;
    else
        part = std::strchr(src, 'c');
    dst.clear();
    if (part == nullptr || *part != 'c') return dst;
    dst = part;
    std::size_t s = dst.rfind('s');
    if (s != std::string::npos) dst.resize(s);
    return dst;
}

int get_disk_name_list() {
    // The clock is read before the stat, and both before the listing, so the stamp describes the
    // directory as it was before its entries were read.
    struct ::timespec clock = host::file_clock();
    struct ::stat sb;
    if (host::stat(disk_directory, &sb) != 0) {
        _error("cannot stat %s\n", disk_directory);
        return -1;
    }
    // Listed again when it is another directory or changed in any way, also back in time.
    if (host::unchanged_since(disk_directory_stamp, sb)) return 0;
    // The working directory is held open as a descriptor so that fchdir can return to it after the
    // listing; each later exit closes it.
    int saved = host::open(".", O_RDONLY);
    if (saved < 0) {
        _error("open() of current directory failed");
        return -1;
    }
    if (host::chdir(disk_directory) != 0) {
        _error("Cannot set directory to %s", disk_directory);
        host::close(saved);
        return -1;
    }
    host::dir* d = host::opendir(".");
    if (d == nullptr) {
        _error("Cannot open %s", disk_directory);
        if (host::fchdir(saved) != 0) _error("Cannot fchdir()\n");
        host::close(saved);
        return -1;
    }
    // Stamp and list are replaced only once the directory is open. Any earlier failure keeps the
    // old list and leaves the next cycle to try again.
    disk_directory_stamp = host::stamp_of(sb, clock);
    free_disk_names();
    std::string name;
    while (struct ::dirent* e = host::readdir(d)) {
        const char* entry = e->d_name;
        if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
        // One entry per disk results: "c0t3d0s2" is listed as "c0t3d0", "c0t3d0s0" is skipped as
        // another slice, and a name of any other form is listed unchanged.
        if (whole_disk_name(entry))
            add_disk_name(canonicalize_name(name, entry), entry);
        else if (!conventional_name(entry))
            add_disk_name(entry, entry);
    }
    if (host::closedir(d) != 0) _error("Cannot close directory %s", disk_directory);
    if (host::fchdir(saved) != 0) _error("Cannot fchdir()\n");
    host::close(saved);
    return 0;
}

int disk_search() {
    // Attachment marks one cycle only, so each disk joins the tree once per cycle.
    if (disk_byni) clear_flags(DI_ATTACHED);
    for (storagevec_entry* e = storagevec_list; e; e = e->next)
        if (e->sv->sv_search) e->sv->sv_search();
    // A failed listing ends the cycle before any present mark is cleared, so the known records
    // survive it.
    if (get_disk_name_list() == -1) return -1;
    if (first_disk_cycle) {
        auto n = static_cast<unsigned>(disk_name_count);
        // The tables are sized once, from the first listing, with a quarter to spare: 40 names ask
        // for 50.
        disk_byni = h_create(n + n / 4);
        disk_byname = h_create(n + n / 4);
        if (disk_byni == nullptr || disk_byname == nullptr) {
            _error("alloc");
            do_exit(1);
        }
        first_disk_cycle = false;
    }
    // The order matters: marks are cleared, probing sets them again, and sweep removes what stayed
    // unmarked. Devices are probed even when the directory is unchanged, since an entry can remain
    // after its device stops answering.
    clear_flags(DI_PRESENT);
    for (disk_name* n = disk_names; n; n = n->next) check_disk(n->name.c_str(), n->path.c_str());
    sweep();
    diskcnt = h_entries(disk_byni);
    tallyd_assert(diskcnt == h_entries(disk_byname), "diskcnt == h_entries(disk_byname)", "disks",
                  __LINE__);
    return 0;
}

void check_disk(const char* name, const char* path) {
    host::dk_cinfo ci{};
    ci.dki_ctype = 0;
    if (!device_present(path, &ci)) return;
    // A CD-ROM with a volume management name is recorded by check_cdrom; one without it goes on
    // and is treated like a disk, with controller information.
    if (ci.dki_ctype == host::DKC_CDROM) {
        if (char* sym = host::volmgt_symname(path)) {
            check_cdrom(path, name, sym);
            std::free(sym);
            return;
        }
    }
    if (disk_is_known(&ci)) {
        // disk_is_known has just found a record under this same key, so the lookup cannot give
        // null. The record keeps its first name and path even if reached through another entry.
        auto* known = static_cast<disk_info*>(h_lookup(
            disk_byni, makekey_ni(field_text(ci.dki_dname), static_cast<int>(ci.dki_unit))));
        known->flags |= DI_PRESENT;
        return;
    }
    ctlr_type* type = find_ctlr_type(ci);
    auto* rec = new disk_info;
    rec->flags = DI_PRESENT | (ci.dki_ctype == host::DKC_CDROM ? DI_CDROM : DI_DISK);
    rec->unit = static_cast<std::int32_t>(ci.dki_unit);
    rec->name = name;
    rec->path = path;
    rec->driver = field_text(ci.dki_dname);
    rec->phys_name = get_physical_name(path);
    // Name, driver and unit must be set before this call, which builds both table keys from them.
    file_record(rec);
    rec->ctlr = find_ctlr(ci, type);
}

int device_present(const char* path, host::dk_cinfo* cinfo) {
    int fd = host::open(path, O_RDONLY | O_NDELAY);
    // A drive that cannot be opened still counts as present if its volume management name starts
    // with "cdrom". Only dki_ctype is filled in then; the other fields stay as the caller set
    // them.
    if (fd < 0) {
        char* sym = host::volmgt_symname(path);
        bool cdrom = sym && std::strncmp(sym, "cdrom", 5) == 0;
        std::free(sym);
        if (!cdrom) return 0;
        cinfo->dki_ctype = host::DKC_CDROM;
        return 1;
    }
    struct ::stat sb;
    // The tests run in this order so that only a character device is sent the ioctl, which fills
    // cinfo for the caller.
    bool present = host::fstat(fd, &sb) == 0 && S_ISCHR(sb.st_mode) &&
                   host::ioctl(fd, host::DKIOCINFO, cinfo) == 0;
    host::close(fd);
    return present;
}

namespace {

// The instance of a volume-managed CD-ROM: its instance-table entry's, -1 without one.
std::int32_t cdrom_unit(const std::string& phys_name) {
    const pti_info* entry = get_pti_bypathname(phys_name.c_str());
    return entry ? entry->pt_instance : -1;
}

}  // namespace

void check_cdrom(const char* path, const char* name, const char* symname) {
    // Known as this very CD-ROM: kept. The instance table may have been read anew since the
    // record was made (a drive found while the table lacked its line has unit -1), and a
    // record under the name may be another device's: either way a new record replaces it.
    if (auto* known = static_cast<disk_info*>(h_lookup(disk_byname, name))) {
        if (known->ctlr == nullptr && known->path == path && known->vol_name == symname &&
            known->unit == cdrom_unit(known->phys_name)) {
            known->flags |= DI_PRESENT;
            return;
        }
    }
    // No controller information is asked for here, so ctlr stays null and the driver name is
    // fixed. The null also makes disk_is_known reject this record, so a later probe as an ordinary
    // disk replaces it.
    auto* rec = new disk_info;
    rec->flags = DI_PRESENT | DI_CDROM;
    rec->path = path;
    rec->name = name;
    rec->vol_name = symname;
    rec->driver = "sd";
    rec->phys_name = get_physical_name(path);
    // The unit is looked up by physical name, so phys_name has to be set first, and the unit in
    // turn before file_record makes the key.
    rec->unit = cdrom_unit(rec->phys_name);
    file_record(rec);
}

int disk_is_known(const host::dk_cinfo* cinfo) {
    if (disk_byni == nullptr) return 0;
    auto* r = static_cast<disk_info*>(h_lookup(
        disk_byni, makekey_ni(field_text(cinfo->dki_dname), static_cast<int>(cinfo->dki_unit))));
    // Driver and unit alone are not enough: if the controller's type or number differs from the
    // recorded one, the device counts as new and its record is replaced.
    return r && r->ctlr && r->unit == static_cast<std::int32_t>(cinfo->dki_unit) &&
           r->ctlr->cinfo.dki_ctype == cinfo->dki_ctype &&
           r->ctlr->cinfo.dki_cnum == cinfo->dki_cnum;
}

void free_mnt_list(mnt_info* list) {
    while (list) {
        mnt_info* next = list->next;
        delete list;
        list = next;
    }
}

// Takes void* because the hash table calls it as its release function. The controller is left
// alone, as other records may share it.
void free_disk_infot(void* record) {
    auto* r = static_cast<disk_info*>(record);
    if (r == nullptr) return;
    free_mnt_list(r->mounts);
    delete r;
}

void show_disk_list() {
    // Turns off buffering on stdout for the rest of the process, not just for this report.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("%d different controller types:\n", ctlrtypecnt);
    for (ctlr_type* t = ctlr_types; t; t = t->next)
        std::printf("\t%s type %d\n", t->name.c_str(), t->type);
    std::printf("\n%d controllers:\n", ctlrcnt);
    for (ctlr_info* c = ctlr_list; c; c = c->next)
        std::printf("\t%s/%s: cnum %d addr %x\n", field_text(c->cinfo.dki_cname).c_str(),
                    field_text(c->cinfo.dki_dname).c_str(), c->cinfo.dki_cnum, c->cinfo.dki_addr);
    std::printf("\n%d total disks/cdroms:\n", diskcnt);
    if (disk_byname == nullptr) return;
    int i = 0;
    h_next(disk_byname, 0);
    while (auto* r = static_cast<disk_info*>(h_next(disk_byname, 1))) {
        const char* kind = (r->flags & DI_CDROM) ? "(cdrom)" : "(disk)";
        ++i;
        // Records made by check_cdrom have no controller, so their line uses the record's own
        // driver name and adds the volume name.
        if (r->ctlr)
            std::printf("%3d. %s/%s cnum %d unit %d: %s %s %s\n\t%s\n", i,
                        field_text(r->ctlr->cinfo.dki_cname).c_str(),
                        field_text(r->ctlr->cinfo.dki_dname).c_str(), r->ctlr->cinfo.dki_cnum,
                        r->unit, r->path.c_str(), r->name.c_str(), kind, r->phys_name.c_str());
        else
            std::printf("%3d. %s unit %d %s %s %s %s \n\t%s\n", i, r->driver.c_str(), r->unit,
                        r->path.c_str(), r->name.c_str(), r->vol_name ? r->vol_name->c_str() : "<>",
                        kind, r->phys_name.c_str());
    }
}

std::string& byteconv(unsigned long long blocks, unsigned long long block_size, std::string& buf) {
    // Computed in floating point so that the product cannot wrap around as an integer would.
    double size = (static_cast<double>(block_size) / 1024.0) * static_cast<double>(blocks);
    // Truncated as an unsigned count of kilobytes; a size past its range stays at the top.
    constexpr double top = 18446744073709549568.0;  // the largest double below 2^64
    unsigned long long k =
        size >= top ? static_cast<unsigned long long>(top) : static_cast<unsigned long long>(size);
    char text[64];
    // Exactly 1024 stays in kilobytes: 2048 blocks of 512 bytes print "1024 kbytes", while 3000
    // blocks make 1500 and print "1 mbytes", the rest being dropped.
    if (k > 1024)
        std::snprintf(text, sizeof text, "%llu mbytes", k / 1024);
    else
        std::snprintf(text, sizeof text, "%llu kbytes", k);
    buf = text;
    return buf;
}

int lock_mnttab() {
    int fd = host::open("/etc/.mnttab.lock", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    // F_LOCK waits until the lock is free. The caller gets the descriptor and holds the lock until
    // closing it.
    if (host::lockf(fd, F_LOCK, 0) != 0) {
        host::close(fd);
        return -1;
    }
    return fd;
}

void disks_reset() {
    // The name table goes first and frees no records; destroying disk_byni then releases each
    // record once.
    if (disk_byname) h_destroy(disk_byname, nullptr);
    if (disk_byni) h_destroy(disk_byni, free_disk_infot);
    disk_byni = disk_byname = nullptr;
    diskcnt = 0;
    free_disk_names();
    while (ctlr_types) {
        ctlr_type* next = ctlr_types->next;
        delete ctlr_types;
        ctlr_types = next;
    }
    while (ctlr_list) {
        ctlr_info* next = ctlr_list->next;
        delete ctlr_list;
        ctlr_list = next;
    }
    ctlrtypecnt = ctlrcnt = 0;
    // With an empty stamp and the first-cycle mark set, the next disk_search reads the directory
    // again and creates new tables.
    disk_directory_stamp = {};
    first_disk_cycle = true;
}
