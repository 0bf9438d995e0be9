// The files of the web page, built into the program: each with the path it
// is served at and its media type. "/" is the page itself.
#pragma once

#include <span>
#include <string_view>

namespace velmorin::web {

struct PageAsset {
  std::string_view path;
  std::string_view content_type;
  std::string_view body;
};

// The file served at `path`, or null.
const PageAsset* FindPageAsset(std::string_view path);
// Every file.
std::span<const PageAsset> AllPageAssets();

}  // namespace velmorin::web
