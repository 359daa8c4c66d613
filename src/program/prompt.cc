#include "program/prompt.h"

#include <cstdio>

#include "config/settings.h"
#include "platform/output.h"

void ShowPrompt() {
  // Only a person at a screen is prompted; a file or the journal is not.
  if (!platform::OutputIsTerminal()) return;
  std::printf("\n");
  std::printf("command:");
}

void PromptHook() {
  if (Settings.promptOn != 0) ShowPrompt();
}
