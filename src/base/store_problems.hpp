#pragma once
// Stores that could not read their file: the file was set aside and the program runs without
// its content. The home page and a notice tell the user which file, where its copy is and how
// to restore it.
#include <string>
#include <vector>

namespace orbelo {

struct StoreProblem {
    std::string file;     // the file's name ("agents.yaml")
    std::string path;     // its full path: one problem per file
    std::string copy;     // the full path of the copy kept aside (empty when none could be made)
    std::string message;  // what it means for the user and how to restore it, in French
};

// Recorded once per path (a later report of the same file replaces the earlier one).
void report_store_problem(StoreProblem problem);

// A byte copy of the unreadable `file` beside it, "<file>.illisible-<date>", made once per run
// (a reload of the same broken file gives the copy already made). Empty when none could be made.
std::string keep_unreadable_copy(const std::string& file);

// A record file of a store of many (a project's, an artifact's, a conversation's) that does not
// read: it is kept as it is and the record is left out; `what` names it ("ce projet").
void report_unreadable_record(const std::string& path, const std::string& what);
// A store's file that exists and cannot be read (no right to read it, a folder, a FIFO, a socket
// or a device in its place, a link that leads nowhere): kept as it is, never written over, and
// named with `why` and what it means for the user (`meaning`: "Orbelo fonctionne sans ...").
void report_unreadable_file(const std::string& path, const std::string& why, const std::string& meaning);

std::vector<StoreProblem> store_problems();
void clear_store_problems();  // tests

}  // namespace orbelo
