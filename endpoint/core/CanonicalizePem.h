#pragma once

#include <string>
#include <vector>

#include "StatusCode.h"

// Turns PEM text as it arrives from policies and files (quoted, lines joined or broken at other
// widths, carriage returns) into the canonical form that OpenSSL reads: 64-character lines.
namespace CanonicalizePem {

StatusCode Canonicalize(const std::string& input, std::string& output);
StatusCode SplitBlocks(const std::string& input, std::vector<std::string>& blocks);
StatusCode CollectBlocks(const std::string& compacted, const std::string& compactBegin,
                         const std::string& compactEnd, const std::string& beginLine,
                         const std::string& endLine, std::vector<std::string>& blocks);

}  // namespace CanonicalizePem
