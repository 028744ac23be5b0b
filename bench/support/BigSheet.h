#pragma once

#include <string>

namespace quorlin::bench {

class SignedInAgent;

// The gravellion_import_sheet line (newline included) of sheet `sheetId`: `items` items in
// categories of 100, each with a note "a note of some length for item <n>" and `noteTail` after
// it, titled `title`. With no tail, 20,000 items make a reply of 3.1 MB to gravellion_get_sheet.
std::string importSheetLine(const std::string& sheetId, int items, const std::string& noteTail = {},
                            const std::string& title = "Big");

// The sheet "big" of `items` items imported through the agent's socket as a client would, its
// reply read. Throws std::runtime_error when the import fails.
void importBigSheet(const SignedInAgent& agent, int items = 20'000, const std::string& noteTail = {});

}  // namespace quorlin::bench
