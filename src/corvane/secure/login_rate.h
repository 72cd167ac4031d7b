// Logins each source address may bring to the account service: a bucket per address that holds a
// burst and refills at a steady rate, so one address cannot keep the service busy with junk tokens.
#pragma once

#include <map>

#include "base/clock.h"
#include "corvane/relay/source_address.h"

namespace corvane {

class loginRate {
public:
    loginRate(int burst, double perSecond) : burst_(burst), perSecond_(perSecond) {}

    // Takes one login from the source's bucket at `now`; false when it is empty.
    bool allow(const sourceAddress& from, base::timePoint now);

    // Sources with a bucket that is not full (full ones are forgotten as the table grows).
    [[nodiscard]] std::size_t tracked() const { return buckets_.size(); }

private:
    struct bucket {
        double tokens;
        base::timePoint at;
    };
    [[nodiscard]] double tokensAt(const bucket& b, base::timePoint now) const;
    void forgetFull(base::timePoint now);

    int burst_;
    double perSecond_;
    std::map<sourceAddress, bucket> buckets_;
    std::size_t sweepAt_ = 1024;
};

}  // namespace corvane
