// The check, at an extension's first import in the process, that the private layouts the caches
// read and write (version_internals.hpp) are the running interpreter's. Each private path (a
// value read from an instance's values array or at a dict entry, a store into the values array, a
// remembered entry, a class's version tag and its dict's change signal, and the cached reads,
// stores and calls attr.hpp builds from them) is run on objects of every shape the caches meet
// (an instance without a dict, its dict once made, dicts of str keys and of mixed keys assigned to
// __dict__, the class's own dict) and compared with what the public C API says of the same objects,
// writes through one read back through the other.
// On any difference the process takes the public lookups from then on (internals::public_lookups),
// with one RuntimeWarning naming the interpreter's version.
#pragma once

#include "py/error.hpp"

namespace py {

// Runs the check once per process (later calls do nothing) and chooses the lookups. The public
// ones are also chosen, with the same one warning, when the environment variable `force_variable`
// is set to anything but "" or "0". `skew_variable`, when set to 1, 2 or 3, shifts the entry the
// check's own reads of the values array and of dict entries use by that much, so that a test can
// see a difference found. Fails, with the exception set, only when the check could not run (no
// memory) or the warning was turned into an exception.
Status choose_lookups(const char* module_name, const char* force_variable, const char* skew_variable) noexcept;

}  // namespace py
