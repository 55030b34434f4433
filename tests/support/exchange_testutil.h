// A memory stream that plays the peer of one exchange, for tests of sent
// transactions: what the code under test writes up to its first end of
// record is kept in `sent`; reads then come from `reply`.
#pragma once

#include <cstring>
#include <string>

#include "cvapi/streams/CvMemStream.h"

namespace testutil {

class ExchangeStream : public CvMemStream {
  public:
    explicit ExchangeStream(const std::string &reply_bytes = std::string()) : reply(reply_bytes) {}
    int endofrecord(bool flush = true) override {
        int rc = CvMemStream::endofrecord(flush);
        if (!_answered && isEncoding()) {
            _answered = true;
            sent.assign(data() ? data() : "", size());
            char *b = prepare_load(reply.size() + 1);
            if (!b) return 0;
            if (!reply.empty()) memcpy(b, reply.data(), reply.size());
            finish_load(reply.size());
        }
        return rc;
    }
    std::string sent;
    std::string reply;

  private:
    bool _answered = false;
};

}  // namespace testutil
