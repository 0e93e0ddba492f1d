/* An agent that runs its interpreter on a worker thread, as a threaded agent may: the main
 * thread only waits for the worker, with SIGALRM open, so a process-wide alarm would be
 * taken there and never end the worker's wait. The worker loads the package over a copy of
 * the demo whose hme driver never answers its attach request, with a one-second timeout,
 * and queries; the answer must come after that one timeout. With "blocked" the worker keeps
 * SIGALRM blocked as well. Exit 0 on success, 1 on a wrong answer or one that never came.
 * Usage: threaded_host <package dir> <demo domain> <scratch dir> open|blocked */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <tcl.h>
#include <tallydzephr1D/tallydzephr1D.h>

static char log_text[8192];

void ddlPrintf(const char *level, const char *format, ...)
{
    (void)level;
    size_t used = strlen(log_text);
    va_list ap;
    va_start(ap, format);
    vsnprintf(log_text + used, sizeof log_text - used, format, ap);
    va_end(ap);
}

static char **args;
static int block_on_worker;
static const char *failure;
static char reply[256];
static double took;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void *worker(void *unused)
{
    (void)unused;
    if (block_on_worker) {
        sigset_t alrm;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alrm, NULL);
    }
    Tcl_Interp *interp = Tcl_CreateInterp();
    Tcl_SetVar2(interp, "pkgdir", NULL, args[1], 0);
    Tcl_SetVar2(interp, "demo", NULL, args[2], 0);
    Tcl_SetVar2(interp, "root", NULL, args[3], 0);
    const char *setup =
        "file delete -force $root\n"
        "file copy $demo $root\n"
        "set f [open [file join $root dev hme] w]\n"
        "puts $f {{\"kind\": \"dlpi\", \"attach\": {\"no_answer\": true}}}\n"
        "close $f\n"
        "set env(TALLYD_ROOT) $root\n"
        "set env(TALLYD_DLPI_TIMEOUT) 1\n"
        "set dir $pkgdir\n"
        "source [file join $dir pkgIndex.tcl]\n"
        "package require tallydzephr1D\n";
    if (Tcl_Eval(interp, setup) != TCL_OK) {
        snprintf(reply, sizeof reply, "%s", Tcl_GetStringResult(interp));
        failure = "setup failed";
        return NULL;
    }
    double start = now();
    if (Tcl_Eval(interp, "lrange [tallyd system 0] 0 1") != TCL_OK)
        failure = "query failed";
    took = now() - start;
    snprintf(reply, sizeof reply, "%s", Tcl_GetStringResult(interp));
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, NULL, &mask);
    if (!failure && sigismember(&mask, SIGALRM) != block_on_worker)
        failure = "the worker's signal mask changed";
    Tcl_DeleteInterp(interp);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 5 || (strcmp(argv[4], "open") != 0 && strcmp(argv[4], "blocked") != 0)) {
        fprintf(stderr, "usage: %s <package dir> <demo domain> <scratch dir> open|blocked\n",
                argv[0]);
        return 2;
    }
    args = argv;
    block_on_worker = strcmp(argv[4], "blocked") == 0;
    Tcl_FindExecutable(argv[0]);
    pthread_t t;
    if (pthread_create(&t, NULL, worker, NULL) != 0) {
        fprintf(stderr, "no worker thread\n");
        return 1;
    }
    /* A bound of our own, well past the one timeout the query may cost. */
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 20;
    int r;
    while ((r = pthread_timedjoin_np(t, NULL, &until)) == EINTR)
        ;
    if (r != 0) {
        fprintf(stderr, "no answer after 20 s: the query stalled\n");
        fflush(stderr);
        _exit(1);
    }
    const char *want_log =
        "tallydzephr1D: attach failed: timeout waiting for attach acknowledgement\n"
        "tallydzephr1D: getmsg: Interrupted system call\n";
    if (!failure && strcmp(reply, "0 AVAILABLE") != 0)
        failure = "wrong reply";
    if (!failure && (took < 0.99 || took >= 10))
        failure = "the query did not take one timeout";
    if (!failure && strstr(log_text, want_log) == NULL)
        failure = "the timeout was not reported";
    if (failure) {
        fprintf(stderr, "%s: reply [%s] after %.2f s; log:\n%s", failure, reply, took, log_text);
        return 1;
    }
    printf("the worker got [%s] after %.2f s\n", reply, took);
    return 0;
}
