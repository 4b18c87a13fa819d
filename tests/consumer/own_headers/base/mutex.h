#pragma once
// A header of the consumer's own, named as one of the library's: the library never includes it.
#error "the library included the consumer's own base/mutex.h"
