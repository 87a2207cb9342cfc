// Reading a settings file whole from the working directory. Main flow only
// (it prints).
#pragma once

#include <string>

// Returns the content of the file `name`. When it cannot be read, writes the
// plain line "error: " and a description naming the file and the reason, and
// returns empty content.
std::string readSettingsFile(const std::string& name);
