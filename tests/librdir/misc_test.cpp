// The thread of a job holds a bounded queue: posts to a job that does not
// take them are refused once RDIR_WORKER_QUEUE wait, after a bounded wait.
#include "librdir/misc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

struct Job {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int served = 0;
};

void job_free(void*) {}

// The job's message procedure: the first message waits until released.
void blocking_proc(const char*, void*, cmder_state_t* state) {
    auto* job = static_cast<Job*>(state->ctx);
    std::unique_lock<std::mutex> g(job->mu);
    job->cv.wait(g, [job] { return job->released; });
    job->served++;
    job->cv.notify_all();
}

TEST(RdirWorker, PostsBeyondTheQueueAreRefused) {
    Job job;
    rdir_worker_t w{};
    ASSERT_EQ(rdir_worker_start(&w, &job, job_free, "rdir_test_job", blocking_proc, nullptr), 0);
    const std::string text(4096, 'd');
    // The first message is taken and waits (or still waits in the queue);
    // RDIR_WORKER_QUEUE are queued, and the next post is refused after its
    // wait.
    int posted = 0, refused = 0;
    auto waited = std::chrono::steady_clock::duration{};
    while (posted < 200) {
        const auto t0 = std::chrono::steady_clock::now();
        refused = rdir_worker_post(&w, "m", text.data(), text.size());
        waited = std::chrono::steady_clock::now() - t0;
        if (refused != 0) break;
        ++posted;
    }
    EXPECT_EQ(refused, -2);
    EXPECT_GE(posted, static_cast<int>(RDIR_WORKER_QUEUE));
    EXPECT_LE(posted, static_cast<int>(RDIR_WORKER_QUEUE) + 1);
    EXPECT_LT(waited, std::chrono::seconds(10));
    // Released, the job takes them and a post is queued again.
    {
        std::unique_lock<std::mutex> g(job.mu);
        job.released = true;
        job.cv.notify_all();
        job.cv.wait_for(g, std::chrono::seconds(60), [&] { return job.served >= posted; });
        EXPECT_EQ(job.served, posted);
    }
    EXPECT_EQ(rdir_worker_post(&w, "m", text.data(), text.size()), 0);
    rdir_worker_close(&w);
}

}  // namespace
