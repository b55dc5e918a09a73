// Posting from worker threads (the updater's callbacks post to the frame) while the loop runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/window/headless.h"
#include "platform/window/window.h"

namespace qv::win {
namespace {

class Counter : public Window {
public:
    std::vector<int> last = std::vector<int>(4, -1);
    int received = 0;
    bool inOrder = true;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_APP) {
            // Each thread's messages arrive in the order that thread posted them.
            if (static_cast<int>(l) <= last[w]) inOrder = false;
            last[w] = static_cast<int>(l);
            ++received;
            return 0;
        }
        return DefWindowProc(msg, w, l);
    }
};

TEST(WindowThreads, PostsFromWorkerThreadsAllArriveInTheirOrder) {
    HeadlessBackend backend;
    WindowSystem ws(backend);
    Counter target;
    ASSERT_TRUE(target.Create(ws, kNoWindow, Rect::FromXYWH(0, 0, 10, 10), "", WS_VISIBLE));
    constexpr int kPerThread = 2000;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) ws.PostMessage(target.Handle(), WM_APP, static_cast<WPARAM>(t), i);
            ++done;
        });
    // The loop delivers while the threads post.
    while (done < 4) ws.ProcessPending();
    for (auto& th : threads) th.join();
    ws.ProcessPending();
    EXPECT_EQ(target.received, 4 * kPerThread);
    EXPECT_TRUE(target.inOrder);
}

}  // namespace
}  // namespace qv::win
