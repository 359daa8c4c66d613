// The other masters' health as /metrics shows it: how many stand in each
// state, every state given so that a graph has no gaps.
#pragma once

#include <string>

void AppendMastersMetric(std::string& out);
