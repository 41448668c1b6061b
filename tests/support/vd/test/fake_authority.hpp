#pragma once
// An authority of the test's own, for tests of what lies behind the
// authority rather than of polkit itself: an answer per action (with one for
// every other action), and a record of what it was asked.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vd/platform/authority.hpp"

namespace vd::test {

class FakeAuthority final : public platform::Authority {
public:
    struct Asked {
        std::string action;
        platform::AuthoritySubject subject;
        bool allow_interaction = false;
    };
    using Answer = Result<platform::AuthorityVerdict>;

    explicit FakeAuthority(Answer answer = platform::AuthorityVerdict::allowed) : answer_(std::move(answer)) {}

    Answer check(const platform::AuthorityRequest& request) override {
        std::lock_guard lock(mutex_);
        asked_.push_back({std::string(request.action), request.subject, request.allow_interaction});
        auto it = by_action_.find(std::string(request.action));
        return it != by_action_.end() ? it->second : answer_;
    }

    void answer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        by_action_.clear();
    }
    void answer(const std::string& action, Answer answer) {
        std::lock_guard lock(mutex_);
        by_action_.insert_or_assign(action, std::move(answer));
    }

    std::vector<Asked> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;  // guards everything below
    Answer answer_;
    std::map<std::string, Answer> by_action_;
    std::vector<Asked> asked_;
};

}  // namespace vd::test
