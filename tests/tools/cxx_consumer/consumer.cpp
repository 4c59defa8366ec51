/*
 * Returns the library's version text through the C++ header alone.
 */
#include <qm5xxx.hpp>

std::string Revision() { return qm5xxx::library_version(); }
