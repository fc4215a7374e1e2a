#pragma once

#include <memory>
#include <string>

#include "Context.h"
#include "Http.h"

namespace trovex {

// A GET whose answer body is read as it arrives, for objects too large to hold: the reply comes
// back once the status and headers are in, and the body's Read pulls the transfer forward, at
// most a bounded amount ahead of the reader. Closing the body ends the transfer.
Reply StreamingGet(const std::string& url, const Header& header, const ContextPtr& ctx = nullptr);

}  // namespace trovex
