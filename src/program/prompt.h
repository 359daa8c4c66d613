// The "command:" prompt, shown after each command and after each echoed
// log line, so that the operator always sees it last.
#pragma once

// Prints a line end and "command:".
void ShowPrompt();

// The event log's after-echo hook: shows the prompt when Settings.promptOn
// is set.
void PromptHook();
