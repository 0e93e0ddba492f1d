// Tape discovery: one no-rewind node per drive under /dev/rmt is opened without delay, its
// drive type asked for, and one record per physical drive kept across cycles.
#include "peripherals/tapes.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/diag.h"
#include "core/misc.h"
#include "host/host.h"

// Finds tape drives and keeps a linked list and a hash table of them in step. Each tape_search
// cycle clears the flags, reads the directories and lets add_device_to_tapelist mark or create a
// record keyed by physical name; save_tape_list then enters new records in the table and drops
// those that no node confirmed. The list, the table and tapecnt are shared state: a new record
// joins the list at once, but the table only in the save step.
tape_info* tape_ll = nullptr;
hash_t tape_list = nullptr;
std::int32_t tapecnt = 0;
const char* const directories[] = {"/dev/rmt", nullptr};

const tape_type_name tape_info_list[] = {
    {0x10, "Sysgen QIC-11"},
    {0x11, "Sysgen QIC-24"},
    {0x14, "Emulex MT-02 QIC-24"},
    {0x15, "Archive QIC-150"},
    {0x16, "Wangtek QIC-150"},
    {0x22, "Kennedy 9612 1/2-inch"},
    {0x25, "Anritsu 1/2-inch"},
    {0x23, "HP 88780 1/2-inch"},
    {0x28, "Exabyte EXB-8200 8mm"},
    {0x29, "Exabyte EXB-8500 8mm"},
    {0x2b, "WangDAT 3.81mm"},
    {0x2a, "Wangtek 4mm RDAT"},
    {0x2c, "Archive Python 4mm Helical Scan"},
    {0x24, "STC 1/2\" Cartridge"},
    {0x37, "Tandberg 2.5 Gig QIC"},
    {0x32, "QIC"},
    {0x33, "REEL"},
    {0x34, "DAT"},
    {0x35, "8mm"},
    {0x36, "Other"},
    {0, nullptr},
};

namespace {

const tape_type_name* type_row(std::int16_t type) {
    // The search stops at the end row, whose name is null, so a type that is not in the table
    // gives a row without a name and not a null pointer.
    const tape_type_name* row = tape_info_list;
    while (row->name && row->type != type) row++;
    return row;
}

// A record made earlier in this cycle for the same drive (another node of it): a drive
// keeps one record, so that the table and the list never disagree about it.
tape_info* made_this_cycle(const std::string& phys) {
    // Present without listed marks a record created in this cycle: one found in the table gets
    // both bits at once, and save_tape_list adds the listed bit to the others later.
    for (tape_info* t = tape_ll; t; t = t->next)
        if ((t->flags & (TAPE_PRESENT | TAPE_LISTED)) == TAPE_PRESENT && t->phys_name == phys)
            return t;
    return nullptr;
}

}  // namespace

int tapename(const char* entry) {
    // Leading digits are skipped and "bn" must follow: "0bn" and "12bn" pass, "0n" and "0cbn" do
    // not. Text after "bn" is not looked at.
    const char* p = entry;
    while (std::isdigit(static_cast<unsigned char>(*p))) p++;
    return p[0] == 'b' && p[1] == 'n';
}

int tape_search() {
    // readtdir changes the working directory so that entries can be opened by bare name; this
    // descriptor is what brings the process back afterwards.
    int saved = host::open(".", O_RDONLY);
    if (saved < 0) {
        _error("Cannot get current directory");
        return -1;
    }
    // Flags must be cleared before the scan: a listed bit left from the last cycle would make
    // save_tape_list keep a drive that has gone.
    for (tape_info* t = tape_ll; t; t = t->next) t->flags = 0;
    for (const char* const* d = directories; *d; d++) readtdir(*d);
    if (host::fchdir(saved) != 0) _error("Cannot set directory back to original");
    host::close(saved);
    save_tape_list();
    return 0;
}

void readtdir(const char* directory) {
    if (host::chdir(directory) != 0) {
        _error("Cannot set directory to %s", directory);
        return;
    }
    host::dir* d = host::opendir(".");
    if (d == nullptr) {
        _error("Cannot open %s", directory);
        return;
    }
    while (struct ::dirent* e = host::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (tapename(e->d_name)) add_device_to_tapelist(directory, e->d_name);
    }
    if (host::closedir(d) != 0) _error("Cannot close directory %s", directory);
}

void add_device_to_tapelist(const char* directory, const char* entry) {
    std::uint32_t status = 0;
    int fd = host::open(entry, O_RDONLY | O_NDELAY);
    if (fd < 0) {
        // A busy drive or one answering with an I/O error still exists, so it goes on to get a
        // record with a status bit. Any other open error drops the node.
        if (errno == EBUSY)
            status = TAPE_BUSY;
        else if (errno == EIO)
            status = TAPE_NOINFO;
        else
            return;
    } else {
        struct ::stat sb;
        if (host::fstat(fd, &sb) != 0 || !S_ISCHR(sb.st_mode)) {
            host::close(fd);
            return;
        }
    }

    const tape_type_name* row = nullptr;  // null: no drive type known
    std::optional<std::string> drive_name;
    bool scsi = false;
    if (fd >= 0) {
        host::mtget mt{};
        if (host::ioctl(fd, host::MTIOCGET, &mt) == 0) {
            host::mtdrivetype dt{};
            host::mtdrivetype_request req{static_cast<int>(sizeof dt), &dt};
            if (host::ioctl(fd, host::MTIOCGETDRIVETYPE, &req) == 0)
                drive_name.emplace(dt.name, strnlen(dt.name, sizeof dt.name));
            row = type_row(mt.mt_type);
            scsi = mt.mt_flags & host::MTF_SCSI;
        }
        host::close(fd);
    }

    std::string full = std::string(directory) + "/" + entry;
    std::string phys = get_physical_name(full.c_str());
    auto* rec = tape_list ? static_cast<tape_info*>(h_lookup(tape_list, phys)) : nullptr;
    bool on_list = true;
    if (rec) {
        rec->flags |= TAPE_PRESENT | TAPE_LISTED;
    } else if ((rec = made_this_cycle(phys))) {
        rec->flags |= TAPE_PRESENT;
    } else {
        rec = new tape_info;
        rec->flags = TAPE_PRESENT;
        rec->phys_name = phys;
        on_list = false;
    }
    if (status) {
        rec->flags |= status;
        // A drive seen before keeps what it said then; a new one has nothing to say.
        if (on_list) return;
    }

    // With a type found in the table, the drive's own name wins, then the table's name for a SCSI
    // drive, else the model stays unset. Without such a type, or when the drive could not be
    // opened, it is "unknown".
    if (row && row->name)
        rec->model = drive_name ? drive_name
                     : scsi     ? std::optional<std::string>(row->name)
                                : std::nullopt;
    else
        rec->model = "unknown";
    rec->path = full;
    if (!on_list) {
        rec->next = tape_ll;
        tape_ll = rec;
        tapecnt++;
    }
}

void save_tape_list() {
    if (tapecnt == 0) return;
    if (tape_list == nullptr) {
        tape_list = h_create(2 * static_cast<unsigned>(tapecnt));
        if (tape_list == nullptr) {
            _error("malloc");
            do_exit(1);
        }
    }
    // link points at the pointer that leads to the current record, so the head and later records
    // are unlinked alike, and the list is already joined up when the record is freed.
    tape_info** link = &tape_ll;
    while (tape_info* r = *link) {
        if (r->flags & TAPE_LISTED) {
            link = &r->next;
        } else if (!(r->flags & TAPE_PRESENT)) {
            *link = r->next;
            tapecnt--;
            // Only the table's own entry for this record goes with it.
            if (h_lookup(tape_list, r->phys_name) == r)
                h_remove(tape_list, r->phys_name, free_tape_info);
            else
                free_tape_info(r);
        } else {
            h_enter(tape_list, r->phys_name, r, nullptr);
            r->flags |= TAPE_LISTED;
            link = &r->next;
        }
    }
}

void free_tape_info(void* record) { delete static_cast<tape_info*>(record); }

void free_tape_data() {
    // The table frees the records here, so the list head is only cleared; walking the list
    // afterwards would touch freed memory.
    if (tape_list) h_destroy(tape_list, free_tape_info);
    tape_list = nullptr;
    tape_ll = nullptr;
    tapecnt = 0;
}

void show_tape_list() {
    std::printf("tape list:\n");
    for (tape_info* t = tape_ll; t; t = t->next) {
        std::printf("%s: %s\n\t%s\n", t->path.c_str(), t->model ? t->model->c_str() : "(null)",
                    t->phys_name.c_str());
        std::fflush(stdout);
    }
}

void tapes_reset() {
    // Every record of the table is on the list as well: free them through the list.
    if (tape_list) h_destroy(tape_list, nullptr);
    while (tape_ll) {
        tape_info* next = tape_ll->next;
        free_tape_info(tape_ll);
        tape_ll = next;
    }
    tape_list = nullptr;
    tapecnt = 0;
}
