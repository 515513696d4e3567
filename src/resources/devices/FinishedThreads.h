#pragma once

#include <thread>
#include <vector>

namespace KDX {

// Joins and drops the entries whose thread has said it is done; the others keep running.
// Entry has a std::thread mThread and a shared atomic<bool> mDone that the thread sets last.
template <typename Entry>
void joinFinishedThreads(std::vector<Entry>& entries) {
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->mDone->load()) {
            if (it->mThread.joinable()) it->mThread.join();
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace KDX
