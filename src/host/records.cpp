// What the backend records for tests and benchmarks: the waits sleep asks for (it returns at
// once) and, while recording is on, every host operation made.
#include <string>
#include <vector>

#include "host/host.h"
#include "host/snapshot_state.h"

namespace host::detail {

bool recording_io() { return st().recording; }

void note_io(io_op::kind_t kind, int fd, const std::string& target, std::size_t bytes) {
    state& s = st();
    if (s.recording) s.record.push_back(io_op{kind, fd, target, bytes});
}

}  // namespace host::detail

namespace host {

void record_io(bool on) {
    detail::st().recording = on;
    if (on) detail::st().record.clear();
}

std::vector<io_op> take_io_record() {
    std::vector<io_op> out;
    out.swap(detail::st().record);
    return out;
}

unsigned sleep(unsigned seconds) {
    detail::st().slept.push_back(seconds);
    return 0;
}

const std::vector<unsigned>& slept() { return detail::st().slept; }

void clear_slept() { detail::st().slept.clear(); }

}  // namespace host
