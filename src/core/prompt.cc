/*
 * Prints the operator's prompt with no newline after it; the hook does so only while
 * Settings.promptOn is not 0.
 */
#include "core/prompt.h"

#include <cstdio>

#include "config/settings.h"

void ShowPrompt() {
  std::printf("\n");
  std::printf("command:");
}

void PromptHook() {
  if (Settings.promptOn != 0) ShowPrompt();
}
