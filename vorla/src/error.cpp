/*
 * Turns a VorlaError into text for logs and front ends; an alternative without its own overload in
 * the visitor fails to compile.
 */
#include "vorla/error.hpp"

namespace vorla {

std::string to_string(const VorlaError& error) {
  struct Visitor {
    std::string operator()(const DescriptionMalformed& e) const {
      return "Album description malformed: " + e.message;
    }
    std::string operator()(const IoError& e) const { return e.message; }
    std::string operator()(const NotAnAlbum&) const {
      return "Not an album. Must be a directory with a matching json album description.";
    }
  };
  return std::visit(Visitor{}, error);
}

}  // namespace vorla
