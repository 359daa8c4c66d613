/*
 * Accepts or refuses a glob by its length and characters alone.
 */
#include "text/glob.h"

#include "text/printable.h"

bool IsNameGlob(std::string_view glob) { return !glob.empty() && glob.size() <= MAX_NAME_GLOB && IsShowable(glob); }
