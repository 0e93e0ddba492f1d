// tallyd-agentx: an AgentX subagent that serves the domain the library samples. One worker
// thread owns the Tcl interpreter and is the only caller of the library; it samples on a
// period and swaps each completed view in under a lock. The main thread runs the AgentX
// session and answers every request from the last view, never by sampling.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <tcl.h>
#include <unistd.h>

// Net-SNMP wants its configuration header first, its agent's headers after the library's.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log.h"
#include "sampler.h"
#include "view.h"

using agentx::Level;
using agentx::log;

namespace {

constexpr const char* kVersion = "1.0";
constexpr const char* kUsage =
    "usage: tallyd-agentx ?options?\n"
    "Serves the domain the tallydzephr1D library samples to an SNMP master agent over AgentX:\n"
    "the ENTITY-MIB's entPhysicalTable and the private TALLYDZEPHR1D-MIB.\n"
    "  -x, --agentx-socket ADDR  the master's AgentX socket (default: Net-SNMP's, "
    "/var/agentx/master)\n"
    "  -d, --domain DIR          the domain snapshot the library reads (default: $TALLYD_ROOT, "
    "else /)\n"
    "  -i, --interval SECONDS    seconds from the start of one sample to the next (default 60)\n"
    "  -p, --ping SECONDS        ping the master this often and reconnect after it restarts\n"
    "                            (default 15; 0 never)\n"
    "      --props FILE          the property list (default: the installed tallyd-props.txt)\n"
    "      --syslog              log to syslog (facility daemon) instead of standard error\n"
    "  -v, --verbose             log the start and end of every sample\n"
    "      --version             print the version and the build's commit\n"
    "  -h, --help                print this text\n";

// An empty string means the option was not given: main then leaves the AgentX socket setting and
// TALLYD_ROOT alone, and takes props from the installed data directory. parse keeps interval at 1
// or more and ping at 0 or more.
struct Options {
    std::string socket;
    std::string domain;
    std::string props;
    long interval = 60;
    long ping = 15;
    bool syslog = false;
    bool verbose = false;
};

// Exits with status 2. Being noreturn, it can end a case of the switch in parse without a break.
[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "tallyd-agentx: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

// strtol reports trouble in three ways and all are checked: errno for a value outside long, end ==
// text for no digits, and *end for trailing characters, so "" and "60s" both end the program.
// INT_MAX is the ceiling because main narrows the ping interval to int for Net-SNMP.
long seconds_option(const char* name, const char* text, long min) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < min || v > INT_MAX)
        usage_error(std::string("--") + name + " needs a whole number from " + std::to_string(min));
    return v;
}

Options parse(int argc, char** argv) {
    // Options without a short letter get codes from 256 up, above any char value, so they cannot
    // collide with the letters in the switch.
    enum { kProps = 256, kSyslog, kVersionOpt };
    static const option longs[] = {
        {"agentx-socket", required_argument, nullptr, 'x'},
        {"domain", required_argument, nullptr, 'd'},
        {"interval", required_argument, nullptr, 'i'},
        {"ping", required_argument, nullptr, 'p'},
        {"props", required_argument, nullptr, kProps},
        {"syslog", no_argument, nullptr, kSyslog},
        {"verbose", no_argument, nullptr, 'v'},
        {"version", no_argument, nullptr, kVersionOpt},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    // getopt prints nothing itself with opterr at 0, and the leading colon of the option string
    // makes it return ':' for a missing value instead of '?', so the two cases get different
    // messages.
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, ":x:d:i:p:vh", longs, nullptr);
        if (c == -1) break;
        switch (c) {
            case 'x':
                o.socket = optarg;
                break;
            case 'd':
                o.domain = optarg;
                break;
            case 'i':
                o.interval = seconds_option("interval", optarg, 1);
                break;
            case 'p':
                o.ping = seconds_option("ping", optarg, 0);
                break;
            case kProps:
                o.props = optarg;
                break;
            case kSyslog:
                o.syslog = true;
                break;
            case 'v':
                o.verbose = true;
                break;
            case kVersionOpt:
                std::printf("tallyd-agentx %s\ncommit %s\n", kVersion, TALLYD_COMMIT);
                std::exit(0);
            case 'h':
                std::fputs(kUsage, stdout);
                std::exit(0);
            case ':':
                usage_error(std::string(argv[optind - 1]) + " needs a value");
            default:
                usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // GNU getopt_long moves operands behind the options, so whatever is left from optind on is
    // one, and this program takes none.
    if (optind < argc) usage_error(std::string("unexpected argument ") + argv[optind]);
    return o;
}

// The directory of this executable, for the package and the shared files relative to it.
std::string exe_dir() {
    char buf[PATH_MAX];
    // readlink does not terminate the string, so one byte is held back for the zero written at
    // buf[n]. "/usr/sbin/tallyd-agentx" gives "/usr/sbin"; if the link cannot be read, "." makes
    // relative directories start from the current one.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string path(buf);
    return path.substr(0, path.rfind('/'));
}

// --- what the two threads share ---

std::mutex view_mutex;
// Under view_mutex. Null until the worker stores its first view. A published view is const and
// gets replaced, not altered, so a reader that has copied the pointer can go on using the old one
// after unlocking.
std::shared_ptr<const agentx::View> current_view;
// The signal handler writes here too. Both ends are non-blocking, so draining stops at an empty
// pipe and a writer does not stall on a full one. The -1 tells on_signal that there is no pipe
// yet.
int wake_pipe[2] = {-1, -1};         // the worker writes a byte when a new view is in
// Stays set until on_new_view takes it: two samples may finish before the main thread wakes, and a
// second, unchanged one must not erase the change of the first.
bool pending_entity_change = false;  // under view_mutex
bool pending_first = false;          // under view_mutex: the first view of all

std::mutex stop_mutex;
std::condition_variable stop_cv;
bool stopping = false;

volatile sig_atomic_t got_signal = 0;
// The byte wakes the loop's select: a signal landing between its check and the select would
// otherwise wait for the next request or alarm.
void on_signal(int) {
    // write may change errno, and the code that was interrupted may be about to read it. A full
    // pipe makes the write fail without harm, since the bytes already in it wake select just as
    // well.
    int saved = errno;
    got_signal = 1;
    char byte = 0;
    if (wake_pipe[1] >= 0 && write(wake_pipe[1], &byte, 1) < 0) {
    }
    errno = saved;
}

// Holds the lock only to copy the pointer; the caller then searches and encodes unlocked, on one
// view, even if the worker publishes another meanwhile.
std::shared_ptr<const agentx::View> view_now() {
    std::lock_guard<std::mutex> lock(view_mutex);
    return current_view;
}

// --- the worker: the library's only thread ---

void worker(Options options, std::vector<std::string> props) {
    // Both live as long as the thread: the sampler keeps its interpreter between samples, the
    // builder the numbers that must not move from view to view. They get the same property list
    // because values are matched to names by position.
    agentx::Sampler sampler(props);
    agentx::ViewBuilder builder(props);
    bool first = true;
    auto next = std::chrono::steady_clock::now();
    for (long n = 1;; ++n) {
        auto start = std::chrono::steady_clock::now();
        if (options.verbose) log(Level::info, "sample " + std::to_string(n) + " started");
        agentx::Sample sample;
        // When the package cannot be loaded, sample keeps its default state with available false,
        // and the loop still publishes a view that says so and tries again next period.
        try {
            sample = sampler.sample();
        } catch (const std::exception& e) {
            log(Level::error, e.what());
        }
        bool changed = false;
        auto view = builder.build(sample, changed);
        {
            std::lock_guard<std::mutex> lock(view_mutex);
            current_view = view;
            pending_entity_change = pending_entity_change || changed;
            pending_first = pending_first || first;
        }
        first = false;
        if (options.verbose) {
            // The time covers building and publishing the view as well as sampling.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
            size_t records = 0;
            for (const auto& t : sample.tables) records += t.records.size();
            log(Level::info,
                "sample " + std::to_string(n) + " done in " + std::to_string(ms) + " ms: " +
                    (sample.available ? std::to_string(sample.tables.size()) + " tables, " +
                                            std::to_string(records) + " records"
                                      : std::string("the library exited on error")));
        }
        char byte = 1;
        // EAGAIN means the pipe is full of unread bytes: the main thread is due to wake anyway and
        // finds the news in the pending flags.
        if (write(wake_pipe[1], &byte, 1) < 0 && errno != EAGAIN) log(Level::error, "wake pipe");
        // The deadline advances from the previous deadline, not from the end of the sample, so the
        // period does not drift. At 60 s, a sample of 10 s is followed by a wait of 50 s; one of
        // 75 s has overrun, so next becomes now and the following sample starts at once, with no
        // backlog of missed periods.
        next += std::chrono::seconds(options.interval);
        if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(stop_mutex);
        // The predicate covers a stop set before the wait began as well as spurious wake-ups; at
        // the deadline it is false and the loop goes on.
        if (stop_cv.wait_until(lock, next, [] { return stopping; })) return;
    }
}

// --- the AgentX side ---

// Answers GET and GETNEXT (GETBULK comes as GETNEXT) from the current view.
int handle_view(netsnmp_mib_handler*, netsnmp_handler_registration* reg,
                netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    // One view serves the whole call, so its answers come from one sample. Before the first view
    // is in, GET gets noSuchInstance and GETNEXT stays unanswered.
    auto view = view_now();
    for (netsnmp_request_info* r = requests; r; r = r->next) {
        if (r->processed) continue;
        netsnmp_variable_list* vb = r->requestvb;
        const agentx::Var* v = nullptr;
        if (view) {
            if (reqinfo->mode == MODE_GET) {
                v = view->exact(vb->name, vb->name_length);
            } else if (reqinfo->mode == MODE_GETNEXT) {
                // A range the master starts at a registration's root may include it.
                v = view->next(vb->name, vb->name_length, r->inclusive != 0);
                // The view is one sorted list for both registered subtrees, so the successor of
                // the last name under this root may belong to the other one and must not be
                // returned here. netsnmp_oid_is_subtree gives 0 for a name under the root.
                if (v && netsnmp_oid_is_subtree(reg->rootoid, reg->rootoid_len, v->name.data(),
                                                v->name.size()) != 0)
                    v = nullptr;
            }
        }
        if (reqinfo->mode == MODE_GET && !v) {
            // A missing name is an exception on this one variable, not an error of the request, so
            // the others still get their values.
            netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
            continue;
        }
        if (!v) continue;  // nothing more here: the next subtree answers
        // GETNEXT has to return the name it found; for GET the name in the request already
        // matches.
        if (reqinfo->mode == MODE_GETNEXT) snmp_set_var_objid(vb, v->name.data(), v->name.size());
        switch (v->type) {
            case ASN_OCTET_STR:
                snmp_set_var_typed_value(vb, v->type, v->bytes.data(), v->bytes.size());
                break;
            case ASN_OBJECT_ID:
                // The length of an OID value is passed in bytes, not in arcs.
                snmp_set_var_typed_value(vb, v->type, v->objid.data(),
                                         v->objid.size() * sizeof(oid));
                break;
            case ASN_GAUGE:  // also Unsigned32
            case ASN_TIMETICKS: {
                u_long u = static_cast<u_long>(v->integer);
                snmp_set_var_typed_value(vb, v->type, &u, sizeof u);
                break;
            }
            default:
                snmp_set_var_typed_value(vb, v->type, &v->integer, sizeof v->integer);
        }
    }
    return SNMP_ERR_NOERROR;
}

// In hundredths of a second. It needs no lock, because the handler that reads it and
// entity_changed, which sets it, both run from the main loop.
u_long last_change_ticks = 0;  // entLastChangeTime, on the master's sysUpTime (main thread)

int handle_last_change(netsnmp_mib_handler*, netsnmp_handler_registration*,
                       netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
    // It is registered as an instance, and Net-SNMP's instance helper turns GETNEXT into GET
    // before calling here.
    if (reqinfo->mode != MODE_GET) return SNMP_ERR_NOERROR;
    for (netsnmp_request_info* r = requests; r; r = r->next)
        snmp_set_var_typed_value(r->requestvb, ASN_TIMETICKS, &last_change_ticks,
                                 sizeof last_change_ticks);
    return SNMP_ERR_NOERROR;
}

void register_view(const char* name, const agentx::Oid& root) {
    // HANDLER_CAN_RONLY claims GET and GETNEXT but not SET, so handle_view needs no case for
    // writing. If registering fails, the program logs it and goes on without this subtree.
    auto* reg = netsnmp_create_handler_registration(name, handle_view, root.data(), root.size(),
                                                    HANDLER_CAN_RONLY);
    if (netsnmp_register_handler(reg) != MIB_REGISTERED_OK)
        log(Level::error, std::string("cannot register ") + name);
}

// entConfigChange: at most one per 5 seconds, and one at the end of a period that held
// changes back.
constexpr double kTrapPeriod = 5.0;
// Far in the past on the steady clock, so the first change to report does not wait.
double last_trap = -1e9;
// True while an alarm is set, so a burst of changes within one period ends in a single delayed
// notification.
bool trap_waiting = false;

// The steady clock keeps the period right when the system's time is set.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void send_config_change() {
    static const oid trap_oid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};  // snmpTrapOID.0
    // The list carries snmpTrapOID.0 alone, as send_v2trap puts sysUpTime.0 in front itself. It
    // stays this function's own and is freed after the call.
    netsnmp_variable_list* vars = nullptr;
    snmp_varlist_add_variable(&vars, trap_oid, OID_LENGTH(trap_oid), ASN_OBJECT_ID,
                              agentx::kEntConfigChange.data(),
                              agentx::kEntConfigChange.size() * sizeof(oid));
    send_v2trap(vars);
    snmp_free_varbind(vars);
    last_trap = now_seconds();
}

// Called from run_alarms on the main thread, so the trap state needs no lock. Clearing the flag
// lets the next change that is held back set a new alarm.
void trap_alarm(unsigned int, void*) {
    trap_waiting = false;
    send_config_change();
}

void entity_changed(bool first) {
    // Set before any waiting, so the time served is that of the change even when its notification
    // comes later.
    last_change_ticks = netsnmp_get_agent_uptime();
    if (first) return;  // rows appear at start-up: no one's configuration changed
    // Seconds left in the period. After a trap at 100.0, a change at 102.5 gives 2.5 and sets an
    // alarm for 105; another at 104 finds trap_waiting set and adds nothing. The alarm's own trap
    // starts a new period, so a change at 106 waits 4 more.
    double wait = last_trap + kTrapPeriod - now_seconds();
    if (wait <= 0) {
        send_config_change();
    } else if (!trap_waiting) {
        trap_waiting = true;
        struct timeval tv;
        tv.tv_sec = static_cast<time_t>(wait);
        tv.tv_usec = static_cast<suseconds_t>((wait - static_cast<double>(tv.tv_sec)) * 1e6) + 1;
        snmp_alarm_register_hr(tv, 0, trap_alarm, nullptr);
    }
}

void on_new_view() {
    char buf[64];
    // The pipe is emptied before the flags are taken. In the other order, a byte written between
    // the two steps would be swallowed while its flags stayed unread until the next sample; this
    // way a late byte just wakes the loop again.
    while (read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
    bool changed, first;
    {
        std::lock_guard<std::mutex> lock(view_mutex);
        changed = pending_entity_change;
        first = pending_first;
        pending_entity_change = pending_first = false;
    }
    // Done after the lock is released, so that sending a notification cannot hold up the worker. A
    // wake-up without a change ends here.
    if (changed) entity_changed(first);
}

void block_signals_for_threads() {
    // Only this thread takes the signals that stop the program.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// The order of the set-up matters. The environment is changed while there is still one thread,
// since setenv must not run beside another thread's getenv; the agent's role and socket are set
// before init_agent; and the pipe exists before the worker and the signal handler that write to
// it.
int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    if (options.syslog) agentx::log_to_syslog("tallyd-agentx");

    // Installed directories, relative to this program's (or absolute).
    const std::string here = exe_dir();
    // dir must not be empty. With the program in /usr/sbin, "../lib/x" becomes
    // "/usr/sbin/../lib/x", while "/opt/x" stays as it is.
    auto from_bin = [&](const std::string& dir) {
        return dir.front() == '/' ? dir : here + "/" + dir;
    };
    if (options.props.empty())
        options.props = from_bin(TALLYD_DATADIR_FROM_BIN) + "/tallyd-props.txt";
    std::vector<std::string> props;
    try {
        props = agentx::read_prop_list(options.props);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tallyd-agentx: %s\n", e.what());
        return 2;
    }
    // The 1 lets --domain win over a TALLYD_ROOT already in the environment.
    if (!options.domain.empty()) setenv("TALLYD_ROOT", options.domain.c_str(), 1);
    // The package beside this program (the build's lib/, or the install's): after TCLLIBPATH.
    const std::string libdir = from_bin(TALLYD_TCLDIR_FROM_BIN);
    // TCLLIBPATH is a Tcl list, so the braces keep a directory with spaces in its name a single
    // element: "/a /b" becomes "/a /b {dir}". It has to be set before the worker creates an
    // interpreter, because Tcl reads it at start-up.
    std::string tcllibpath = getenv("TCLLIBPATH") ? getenv("TCLLIBPATH") : "";
    tcllibpath = (tcllibpath.empty() ? "" : tcllibpath + " ") + "{" + libdir + "}";
    setenv("TCLLIBPATH", tcllibpath.c_str(), 1);
    // Tcl wants this call before any other, so it comes ahead of the worker's first interpreter.
    Tcl_FindExecutable(argv[0]);

    // The Net-SNMP side: a subagent whose alarms run from its own loop, not from SIGALRM,
    // and that reads and writes no configuration of its own.
    if (options.syslog)
        snmp_enable_syslog_ident("tallyd-agentx", LOG_DAEMON);
    else
        snmp_enable_stderrlog();
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    if (!options.socket.empty())
        netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                              options.socket.c_str());
    setenv("MIBS", "", 0);  // it serves by number: no MIB files to read
    init_agent("tallyd-agentx");
    // After init_agent, which sets its own default.
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL,
                       static_cast<int>(options.ping));

    // Dropping the last arc, that of the entry, leaves the table itself, 1.3.6.1.2.1.47.1.1.1.
    agentx::Oid physical_table(agentx::kEntPhysicalEntry.begin(),
                               agentx::kEntPhysicalEntry.end() - 1);
    register_view("entPhysicalTable", physical_table);
    register_view("tallydzephr1DMIB", agentx::private_base());
    auto* last = netsnmp_create_handler_registration(
        "entLastChangeTime", handle_last_change, agentx::kEntLastChangeTime.data(),
        agentx::kEntLastChangeTime.size(), HANDLER_CAN_RONLY);
    if (netsnmp_register_instance(last) != MIB_REGISTERED_OK)
        log(Level::error, "cannot register entLastChangeTime");

    init_snmp("tallyd-agentx");

    if (pipe(wake_pipe) != 0) {
        log(Level::error, std::string("pipe: ") + std::strerror(errno));
        return 1;
    }
    for (int fd : wake_pipe) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    // The worker inherits the blocked mask. This thread unblocks the signals once its handlers are
    // installed; one that arrives in between stays pending until then.
    block_signals_for_threads();
    // The thread gets its own copies of options and props, so it shares only the globals above
    // with this one.
    std::thread sampler_thread(worker, options, props);

    // A master that went away must not end the program when the next ping is written.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, s);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

    log(Level::info, std::string("tallyd-agentx ") + kVersion + " started: sampling every " +
                         std::to_string(options.interval) + " s");
    while (!got_signal) {
        // A block of 1 means wait without limit; snmp_select_info clears it and fills tv when an
        // alarm falls due. It also sets numfds for its own descriptors, so the pipe is added
        // afterwards and numfds raised to cover it.
        int numfds = 0, block = 1;
        fd_set readfds;
        FD_ZERO(&readfds);
        struct timeval tv = {0, 0};
        snmp_select_info(&numfds, &readfds, &tv, &block);
        FD_SET(wake_pipe[0], &readfds);
        if (wake_pipe[0] >= numfds) numfds = wake_pipe[0] + 1;
        int n = select(numfds, &readfds, nullptr, nullptr, block ? nullptr : &tv);
        if (n < 0) {
            // The descriptor set is not valid after an error, so the turn starts again, which also
            // tests got_signal.
            if (errno == EINTR) continue;
            log(Level::error, std::string("select: ") + std::strerror(errno));
            break;
        }
        if (n == 0) {
            snmp_timeout();
        } else {
            // The new view comes first, so a request read in the same turn sees the new
            // entLastChangeTime along with the new rows.
            if (FD_ISSET(wake_pipe[0], &readfds)) on_new_view();
            snmp_read(&readfds);
        }
        // With SIGALRM out of use, this is what fires the pings and trap_alarm. It runs on each
        // turn, since steady traffic could keep select from timing out.
        run_alarms();
        netsnmp_check_outstanding_agent_requests();
    }
    log(Level::info, "stopping");
    snmp_shutdown("tallyd-agentx");
    {
        // Setting the flag under the mutex keeps the worker from missing it between testing the
        // predicate and going to sleep.
        std::lock_guard<std::mutex> lock(stop_mutex);
        stopping = true;
    }
    stop_cv.notify_all();
    // A sample waiting on a silent driver can take a while: do not wait for it.
    sampler_thread.detach();
    // _Exit skips static destructors, which would otherwise destroy the mutexes and the view while
    // the detached worker may still be using them.
    std::_Exit(0);
}
