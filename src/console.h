#pragma once

// The standard streams of a program that may have started without a console:
// on Windows the client is a GUI program, which Windows starts with none.

namespace quobel {

enum class ConsoleUse {
  ParentOnly,        // text for whoever started the program (usage, errors)
  ParentOrOwnWindow  // the terminal mode: the parent's console, else a new one
};

// Gives the standard streams that have nowhere to go the console of the
// parent process or, for ParentOrOwnWindow, a console of the program's own.
// Streams the parent handed over (files, pipes) are kept. Call on the main
// thread before anything writes to the streams; nothing happens on systems
// where every program has its terminal's streams.
void UseConsole(ConsoleUse use);

// Gives the parent's console back what UseConsole changed (its output code
// page). Runs at exit; call it also before a quick exit, which skips that.
void ReleaseConsole();

}  // namespace quobel
