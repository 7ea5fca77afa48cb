// The render log's file: the program's path with its extension replaced by ".log" (a program
// without an extension gets ".log" appended), holding UTF-16LE text without a byte-order mark.
// Every line is appended whole, in one write to a file opened for that line alone, and flushed
// to the disk; a line that cannot be written is lost without a report.
//
// When the program's folder does not take new files (an installed program), the file goes to
// "tarv" under the XDG state folder ($XDG_STATE_HOME, else ~/.local/state), with the same name;
// the folder is made when the first line is written.
//
// Threads: WriteLog may run on several threads at once; it takes no lock (each line is one
// write at the end of the file).
#pragma once

#include <string>

#include "hwdecode/CLogManager.h"

namespace hwdecode {

class CD3DLogManager : public CLogManager {
  public:
    // The log of the running program (/proc/self/exe).
    CD3DLogManager();
    // The log of the program at programPath.
    explicit CD3DLogManager(const std::string& programPath);

    void WriteLog(std::u16string line) override;

    // Where the lines go; empty when no path was known.
    const std::string& Path() const { return path_; }

    // The file beside the program for a program path (no fallback); empty for an empty path.
    static std::string LogPathBeside(const std::string& programPath);

  private:
    std::string path_;
};

// The program's own path; empty when it cannot be read.
std::string RunningProgramPath();

}  // namespace hwdecode
