// The command dispatcher of the page's named commands.
#pragma once

#include <string_view>
#include <vector>

#include "framework/app.h"

namespace kelvo::commands {

// Answers the call when its name is one of the program's commands; false leaves it to the
// framework (which answers "not found").
bool invoke_handler(fw::App& app, fw::Invoke& call);

std::vector<std::string_view> command_names();

}  // namespace kelvo::commands
