#pragma once

#include <string>

#include "StatusCode.h"

// Sends one file to a cloud storage URL with PUT, through a client of its own.
namespace FileUploader {

// Only https URLs are used; the file is read whole, at most 1 GiB.
StatusCode Upload(const std::string& path, const std::string& url);

}  // namespace FileUploader
