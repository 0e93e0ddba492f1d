// The unit tests act as the agent: they supply ddlPrintf and keep every line it is given.
#pragma once
#include <string>
#include <vector>

struct log_line {
    std::string level;
    std::string text;
};

// Every line logged since the last clear, in order.
std::vector<log_line>& logged();
void clear_log();
// The texts alone, joined: handy for EXPECT_EQ on a whole report.
std::string log_text();
