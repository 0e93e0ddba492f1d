// The library's side of the subagent: one Tcl interpreter that loads the package and takes
// samples. Every call of the library goes through one Sampler, on one thread.
#pragma once

#include <string>
#include <vector>

#include "sample.h"

struct Tcl_Interp;

namespace agentx {

class Sampler {
public:
    explicit Sampler(std::vector<std::string> props);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // One cycle: the system query, then a walk of every table the tree refers to. A library
    // that exited on error gives an unavailable sample; the next call loads it again in a
    // new interpreter first. Throws std::runtime_error when the package cannot be loaded.
    Sample sample();

    // Whether the last sample found the library exited on error.
    bool exited() const { return exited_; }

private:
    void load();
    std::vector<std::string> query(const std::string& table, bool walk);

    std::vector<std::string> props_;
    Tcl_Interp* interp_ = nullptr;
    bool exited_ = false;
};

}  // namespace agentx
