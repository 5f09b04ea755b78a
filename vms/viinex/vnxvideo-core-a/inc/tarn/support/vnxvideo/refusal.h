// The cause of a refusal of the VMS video library, in words, when the
// library can tell it.
//
// The library answers a refused call with a bare code. A library that also
// offers the optional query vnxvideo_last_refusal (our stand-in does) can say
// why - the endpoint is held by another process, the name is too long, the
// segment is too small. The query is looked up at run time in the library
// that provides vnxvideo_init, so a plug-in still loads and works against a
// library without it, with the code alone.
#pragma once

#include <string>

namespace Tarn { namespace Support {

// ": <cause>" for the last call this thread made into the library when that
// call was refused and the library says why; "" otherwise. Appended to a
// failure line right after its "(answer:%d)", before any other library call.
// Thread-safe.
std::string VnxRefusal__Cause();

}}  // namespace Tarn::Support
