/*
 * Holds the one shared set of counters, all starting at zero.
 */
#include "protocol/stats.h"

Statistics stats;
