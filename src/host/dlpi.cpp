// Data-link provider devices: a device node file of kind "dlpi" describes how the driver
// answers each request. Answers travel through a real socket pair, so a stream is readable
// (poll) exactly when an answer waits on it, and one left unanswered never becomes readable.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "host/host.h"
#include "host/snapshot.h"

namespace host::detail {

namespace {

// Longest answer a description may make (the library offers 32772 bytes).
constexpr std::size_t max_answer = 65536;

// How one request is answered; every member optional.
struct answer {
    // Left unset, build picks the acknowledgement from the request and from whether there is an
    // address.
    std::optional<std::uint32_t> primitive;
    std::optional<std::uint32_t> correct_primitive;
    std::optional<std::uint32_t> dl_errno;
    std::optional<std::uint32_t> unix_errno;
    std::optional<std::uint32_t> addr_length;
    std::optional<std::uint32_t> addr_offset;
    // Can only shorten the answer; a value above its natural length changes nothing.
    std::optional<std::size_t> reply_bytes;
    // putmsg then succeeds without writing anything, so the stream does not become readable
    // through this request.
    bool no_answer = false;
    // Zero means no failure. Otherwise putmsg fails with it before it changes any state of the
    // stream.
    int putmsg_errno = 0;
    // Held back by putmsg and reported once, by the next getmsg.
    int getmsg_errno = 0;
};

// What answers a stream: the description's top level, or one of its PPAs once attached.
struct unit {
    // Unset means the driver has no address, which by default turns a physical address request
    // into DL_ERROR_ACK.
    std::optional<std::vector<unsigned char>> address;
    answer attach;
    answer phys_addr;
};

// Takes whole numbers from 0 to 4294967295; -1, 4294967296 and 3.0 are refused, and out is then
// left as it was.
bool word(const nlohmann::json& v, std::uint32_t& out) {
    if (!v.is_number_integer() && !v.is_number_unsigned()) return false;
    long long n = v.get<long long>();
    if (n < 0 || n > 0xffffffffLL) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

// A zero from errno_by_name counts as an unknown name, so a description cannot name "no error"
// here.
bool error_name(const nlohmann::json& v, int& out) {
    if (!v.is_string()) return false;
    out = errno_by_name(v.get<std::string>());
    return out != 0;
}

// "2:3:7c:aa:bb:cc": one to two hexadecimal digits per byte.
bool parse_address(const nlohmann::json& v, std::vector<unsigned char>& out) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    out.clear();
    std::size_t i = 0;
    // The bound includes s.size() so that an empty last part is still looked at: "2:3:" comes back
    // with i at 4, finds an empty part and fails. After "2:3" i is 4 with a size of 3, and the
    // loop ends.
    while (i <= s.size()) {
        std::size_t j = s.find(':', i);
        if (j == std::string::npos) j = s.size();
        std::string part = s.substr(i, j - i);
        // Checked before stoul, which would throw on "zz" and would accept a sign or leading
        // blank.
        if (part.empty() || part.size() > 2 ||
            part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        out.push_back(static_cast<unsigned char>(std::stoul(part, nullptr, 16)));
        if (out.size() > 1024) return false;
        i = j + 1;
    }
    return true;
}

const std::map<std::string, std::uint32_t>& primitive_names() {
    static const std::map<std::string, std::uint32_t> names = {
        {"DL_OK_ACK", DL_OK_ACK},
        {"DL_ERROR_ACK", DL_ERROR_ACK},
        {"DL_PHYS_ADDR_ACK", DL_PHYS_ADDR_ACK},
    };
    return names;
}

// Members not given keep their defaults, but an unknown key fails the whole description, so a
// misspelt one does not pass unnoticed. On failure out may be partly filled.
bool parse_answer(const nlohmann::json& v, answer& out) {
    if (!v.is_object()) return false;
    for (const auto& [key, val] : v.items()) {
        std::uint32_t w = 0;
        if (key == "primitive") {
            // A known name or a plain number will do. An unknown name falls through to word, which
            // refuses strings; a number outside the table is kept, and build has a form for it.
            auto named = val.is_string() ? primitive_names().find(val.get<std::string>())
                                         : primitive_names().end();
            if (named != primitive_names().end())
                w = named->second;
            else if (!word(val, w))
                return false;
            out.primitive = w;
        } else if (key == "correct_primitive" || key == "dl_errno" || key == "addr_length" ||
                   key == "addr_offset") {
            if (!word(val, w)) return false;
            (key == "correct_primitive" ? out.correct_primitive
             : key == "dl_errno"        ? out.dl_errno
             : key == "addr_length"     ? out.addr_length
                                        : out.addr_offset) = w;
        } else if (key == "unix_errno") {
            int e = 0;
            // Either a number or an errno name; the number is tried first.
            if (word(val, w))
                out.unix_errno = w;
            else if (error_name(val, e))
                out.unix_errno = static_cast<std::uint32_t>(e);
            else
                return false;
        } else if (key == "reply_bytes") {
            if (!word(val, w) || w > max_answer) return false;
            out.reply_bytes = w;
        } else if (key == "no_answer") {
            if (!val.is_boolean()) return false;
            out.no_answer = val.get<bool>();
        } else if (key == "putmsg_errno" || key == "getmsg_errno") {
            int e = 0;
            // Names only, unlike unix_errno: these become the host call's own errno rather than a
            // word in the answer.
            if (!error_name(val, e)) return false;
            (key == "putmsg_errno" ? out.putmsg_errno : out.getmsg_errno) = e;
        } else {
            return false;
        }
    }
    return true;
}

// Keys other than these three are passed over, because the same object also carries members such
// as "ppa".
bool parse_unit(const nlohmann::json& v, unit& out) {
    if (auto a = v.find("address"); a != v.end()) {
        std::vector<unsigned char> bytes;
        if (!parse_address(*a, bytes)) return false;
        out.address = std::move(bytes);
    }
    if (auto a = v.find("attach"); a != v.end() && !parse_answer(*a, out.attach)) return false;
    if (auto a = v.find("phys_addr"); a != v.end() && !parse_answer(*a, out.phys_addr))
        return false;
    return true;
}

// Words go in with the machine's own byte order, as a caller reads them when it lays a DLPI
// structure over the buffer.
void put_words(std::vector<unsigned char>& msg, std::initializer_list<std::uint32_t> words) {
    for (std::uint32_t w : words) {
        unsigned char b[4];
        std::memcpy(b, &w, sizeof b);
        msg.insert(msg.end(), b, b + 4);
    }
}

class dlpi final : public device {
public:
    // Takes ownership of both descriptors, which the destructor closes.
    dlpi(description_ptr desc, unit top, std::optional<std::map<std::uint32_t, unit>> ppas, int rd,
         int wr)
        : device(std::move(desc)), top_(std::move(top)), ppas_(std::move(ppas)), rd_(rd), wr_(wr) {}
    ~dlpi() override {
        ::close(rd_);
        ::close(wr_);
    }

    int putmsg(const strbuf* ctl, const strbuf*, int) override {
        // The control part must at least hold the primitive, the word that tells which request
        // this is.
        if (!ctl || ctl->len < 4 || !ctl->buf) return fail(EINVAL);
        std::uint32_t prim;
        std::memcpy(&prim, ctl->buf, sizeof prim);
        // Must outlive the choice below, since how may point to it until the answer is built.
        answer refusal;  // for what the driver cannot do
        refusal.primitive = DL_ERROR_ACK;
        const answer* how = &refusal;
        const std::vector<unsigned char>* address = nullptr;
        const unit* attaching = nullptr;
        // A request too short for its structure is not read as one; it ends in the last branch and
        // is answered with DL_NOTSUPPORTED.
        if (prim == DL_ATTACH_REQ && ctl->len >= static_cast<int>(sizeof(dl_attach_req))) {
            dl_attach_req req;
            std::memcpy(&req, ctl->buf, sizeof req);
            // Without a "ppa" member any number attaches to the top level; with one, the number
            // must be listed.
            attaching = &top_;
            if (ppas_) {
                auto it = ppas_->find(req.dl_ppa);
                attaching = it == ppas_->end() ? nullptr : &it->second;
            }
            if (attaching)
                how = &attaching->attach;
            else
                refusal.unix_errno = ENXIO;  // no such point of attachment
        } else if (prim == DL_PHYS_ADDR_REQ &&
                   ctl->len >= static_cast<int>(sizeof(dl_phys_addr_req))) {
            // Before a successful attach the top level answers, even when the description lists
            // PPAs.
            const unit& u = attached_ ? *attached_ : top_;
            how = &u.phys_addr;
            address = u.address ? &*u.address : nullptr;
        } else {
            refusal.dl_errno = DL_NOTSUPPORTED;
        }
        // Comes before the lines that change the stream, so a failed putmsg leaves the attachment
        // and any pending read error as they were.
        if (how->putmsg_errno) return fail(how->putmsg_errno);
        // Only an attach acknowledged with DL_OK_ACK takes effect; one described as DL_ERROR_ACK
        // keeps the previous attachment. This happens before the no_answer test, so an unanswered
        // attach still counts.
        if (attaching && how->primitive.value_or(DL_OK_ACK) == DL_OK_ACK) attached_ = attaching;
        // Written for each request that gets this far, so a later one without getmsg_errno clears
        // an error not yet collected.
        next_getmsg_errno_ = how->getmsg_errno;
        if (how->no_answer) return 0;
        // One record per message: its length, then its bytes (so an empty one still arrives).
        std::vector<unsigned char> msg = build(*how, prim, address);
        std::vector<unsigned char> rec;
        // A DL_OK_ACK of 8 bytes travels as a record of 12. Without the length word an empty
        // message would be a zero-length packet, which read cannot tell from end of file.
        put_words(rec, {static_cast<std::uint32_t>(msg.size())});
        rec.insert(rec.end(), msg.begin(), msg.end());
        if (::write(wr_, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) return -1;
        return 0;
    }

    int getmsg(strbuf* ctl, strbuf* data, int* flagsp) override {
        if (!ctl || !flagsp || ctl->maxlen < 0 || (ctl->maxlen > 0 && !ctl->buf))
            return fail(EINVAL);
        // Looked at before the read, so the error is reported without waiting for an answer, and
        // cleared so that it is reported once.
        if (int e = next_getmsg_errno_) {
            next_getmsg_errno_ = 0;
            return fail(e);
        }
        // Must hold the largest record: a read from a packet socket drops whatever does not fit.
        std::vector<unsigned char> in(4 + max_answer);
        ssize_t n = ::read(rd_, in.data(), in.size());  // blocks until an answer is there
        if (n < 0) return -1;
        if (n < 4) return fail(EPROTO);
        std::size_t got = static_cast<std::size_t>(n) - 4;
        std::size_t room = static_cast<std::size_t>(ctl->maxlen);
        // With a maxlen of 12, an 18-byte answer gives 12 bytes, a len of 12 and MORECTL; with 18
        // or more it gives all and 0.
        std::size_t copied = got < room ? got : room;
        // A maxlen of zero allows a null buf, which memcpy must not be given.
        if (copied) std::memcpy(ctl->buf, in.data() + 4, copied);
        ctl->len = static_cast<int>(copied);
        // A length of -1 says that the message has no data part, as distinct from an empty one.
        if (data) data->len = -1;
        *flagsp = 0;
        return got > room ? MORECTL : 0;
    }

    // The answer socket is what poll watches; a pending read error is ready at once.
    int poll_fd() const override { return rd_; }
    short ready_now() const override { return next_getmsg_errno_ ? POLLERR : 0; }

private:
    static int fail(int e) {
        errno = e;
        return -1;
    }

    // The answer's bytes: the acknowledgement the request expects unless `how` says otherwise.
    static std::vector<unsigned char> build(const answer& how, std::uint32_t request,
                                            const std::vector<unsigned char>* address) {
        // An explicit primitive wins. Otherwise an attach gets DL_OK_ACK, and a physical address
        // request gets its acknowledgement or an error, depending on the address. Refusals from
        // putmsg come with their primitive set, so they do not reach these defaults.
        std::uint32_t prim;
        if (how.primitive)
            prim = *how.primitive;
        else if (request == DL_ATTACH_REQ)
            prim = DL_OK_ACK;
        else
            prim = address ? DL_PHYS_ADDR_ACK : DL_ERROR_ACK;
        std::vector<unsigned char> msg;
        if (prim == DL_OK_ACK) {
            put_words(msg, {prim, how.correct_primitive.value_or(request)});
        } else if (prim == DL_ERROR_ACK) {
            // A driver without an address does not support the request.
            std::uint32_t unsupported =
                request == DL_PHYS_ADDR_REQ ? std::uint32_t{DL_NOTSUPPORTED} : 0u;
            // An unlisted PPA thus yields DL_ERROR_ACK, DL_ATTACH_REQ, 0, ENXIO.
            std::uint32_t dl_err = how.dl_errno.value_or(unsupported);
            put_words(msg, {prim, request, dl_err, how.unix_errno.value_or(0)});
        } else if (prim == DL_PHYS_ADDR_ACK) {
            std::size_t len = address ? address->size() : 0;
            // Length and offset are what the description claims and need not match the bytes that
            // follow. By default a six-byte address gives length 6 and offset 12, the size of the
            // header, for 18 bytes in all.
            put_words(msg, {prim, how.addr_length.value_or(static_cast<std::uint32_t>(len)),
                            how.addr_offset.value_or(sizeof(dl_phys_addr_ack))});
            if (address) msg.insert(msg.end(), address->begin(), address->end());
        } else {
            put_words(msg, {prim, 0});
        }
        // Applied last, to the finished message: 10 cuts an 18-byte answer in the middle of its
        // third word, while 40 leaves it whole.
        if (how.reply_bytes && *how.reply_bytes < msg.size()) msg.resize(*how.reply_bytes);
        return msg;
    }

    // This and ppas_ must not change after construction, because attached_ points into them.
    unit top_;
    // Unset and empty differ: unset accepts any PPA, an empty map refuses every one with ENXIO.
    std::optional<std::map<std::uint32_t, unit>> ppas_;
    // Null until an attach succeeds.
    const unit* attached_ = nullptr;
    int next_getmsg_errno_ = 0;
    int rd_;
    int wr_;
};

}  // namespace

// Returns null with EIO when the description does not parse, or with socketpair's own errno.
std::unique_ptr<device> make_dlpi(const description_ptr& shared, const std::string&) {
    const nlohmann::json& desc = *shared;
    unit top;
    std::optional<std::map<std::uint32_t, unit>> ppas;
    bool ok = parse_unit(desc, top);
    if (auto p = desc.find("ppa"); ok && p != desc.end()) {
        // The map is created even for an empty object, which makes a driver with no point of
        // attachment.
        ok = p->is_object();
        ppas.emplace();
        for (auto it = ok ? p->begin() : p->end(); ok && it != p->end(); ++it) {
            std::size_t used = 0;
            unsigned long n = 0;
            try {
                n = std::stoul(it.key(), &used, 10);
            } catch (const std::exception&) {
                used = 0;
            }
            // A PPA's members stand in for those of the top level.
            nlohmann::json merged = desc;
            // Members are replaced whole, not merged deeper: a PPA's "attach" hides every key of
            // the top level's "attach", while an "address" it leaves out is inherited.
            if (it.value().is_object())
                for (const auto& [key, val] : it.value().items()) merged[key] = val;
            unit u;
            // The whole key must be digits that stoul used up: "3x" uses 1 character of 2 and is
            // refused. The range test matters where unsigned long is wider than the 32-bit PPA.
            ok = used == it.key().size() && n <= 0xffffffffUL && it.value().is_object() &&
                 parse_unit(merged, u);
            // emplace keeps the first of two keys with the same value, such as "01" and "1".
            if (ok) ppas->emplace(static_cast<std::uint32_t>(n), std::move(u));
        }
    }
    if (!ok) {
        errno = EIO;
        return nullptr;
    }
    int sv[2];
    // A packet socket keeps message boundaries, so one read takes exactly one answer even when
    // several wait.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
    return std::make_unique<dlpi>(shared, std::move(top), std::move(ppas), sv[0], sv[1]);
}

}  // namespace host::detail

namespace host {

// For a descriptor that is no device, errno comes from device_of: EBADF when it is not tracked,
// ENOSTR when it is a plain file.
int putmsg(int fd, const strbuf* ctlptr, const strbuf* dataptr, int flags) {
    detail::device* d = detail::device_of(fd);
    if (d) detail::note_io(io_op::kind_t::request, fd, {});
    return d ? d->putmsg(ctlptr, dataptr, flags) : -1;
}

int getmsg(int fd, strbuf* ctlptr, strbuf* dataptr, int* flagsp) {
    detail::device* d = detail::device_of(fd);
    if (d) detail::note_io(io_op::kind_t::request, fd, {});
    return d ? d->getmsg(ctlptr, dataptr, flagsp) : -1;
}

int poll(struct ::pollfd* fds, ::nfds_t nfds, int timeout) {
    // A device is watched through the descriptor it says; a plain file through its own.
    std::vector<struct ::pollfd> real(fds, fds + nfds);
    int ready = 0;
    for (::nfds_t i = 0; i < nfds; ++i) {
        fds[i].revents = 0;
        // device_of sets errno for every descriptor that is not a device; the caller's value is
        // put back below, so a successful poll does not disturb it.
        int e = errno;
        detail::device* d = detail::device_of(fds[i].fd);
        if (d) {
            detail::note_io(io_op::kind_t::request, fds[i].fd, {});
            // A pending read error shows here as POLLERR, though nothing may be waiting on the
            // socket.
            fds[i].revents = d->ready_now();
            if (d->poll_fd() >= 0) real[i].fd = d->poll_fd();
        } else if (errno == EBADF && fds[i].fd >= 0) {
            fds[i].revents = POLLNVAL;  // not a descriptor of ours
        }
        errno = e;
        if (fds[i].revents) {
            // A negative descriptor makes the system's poll skip the entry, so it is not counted
            // twice and its revents stay as set here.
            real[i].fd = -1;
            ++ready;
        }
    }
    // Once something is ready the call must not wait, but it still runs to collect the others: a
    // device with a pending error and another with an answer waiting give 2.
    int r = ::poll(real.data(), nfds, ready ? 0 : timeout);
    // Entries already found ready are reported even if the system call fails.
    if (r < 0) return ready ? ready : -1;
    for (::nfds_t i = 0; i < nfds; ++i)
        if (real[i].fd >= 0 && real[i].revents) {
            // Results go back by index; the caller's own fd fields are left alone, since only the
            // copy was redirected.
            fds[i].revents = real[i].revents;
            ++ready;
        }
    return ready;
}

}  // namespace host
