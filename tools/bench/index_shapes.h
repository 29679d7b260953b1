#pragma once
// The library index read in hostile shapes, and a valid index near the most the program reads:
// each shape's file is written beforehand, then read by Library::LoadIndex in a process of its
// own, so that the peak memory measured is that read's alone.
#include <string>
#include <vector>

namespace bench {

// The shapes in the order of the "index shapes" line, and the valid index after them.
inline const std::vector<std::string> kIndexShapes = {"zeros", "nesting", "valid"};

// Writes the library of a shape below folder (folder/<shape>/index.json); false, with the reason
// on standard error, when it could not.
bool WriteIndexShape(const std::string& shape, const std::string& folder);

// Reads the index of the library folder/<shape> once with the peak started over just before;
// prints what came of it and writes the peak in MiB and the file's size in MiB, one a line, to
// out. The exit status for the process: 0 when the figures were written.
int ReadIndexShape(const std::string& shape, const std::string& folder, const std::string& out);

}  // namespace bench
