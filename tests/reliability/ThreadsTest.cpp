// Instances share nothing that changes, so many of them running at once on many threads must
// give, bit for bit, what each gives alone. Sixteen instances at different rates, each with its
// own input, block sizes, automation and silent stretches, run first one after another on the
// main thread, then all together on eight threads: instantiated concurrently, their blocks
// interleaved two per thread, handed to another thread after every round (as a host's worker
// pool may do between cycles), half of the threads already in flush-to-zero mode.
#include "FlushToZeroScope.h"
#include "Fnv1a.h"
#include "PluginHost.h"
#include "PluginInstance.h"
#include "StateComparison.h"
#include "XorShift32.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tamberly::test {
namespace {

constexpr int kInstances = 16;
constexpr int kThreads = 8;
constexpr std::uint32_t kMaxBlock = 2048;

struct Job {
    double rate;
    float speed, depth, input;
};

const Job kJobs[kInstances] = {
    {8000, 5, 5, 0},     {11025, 10, 10, 0}, {16000, 0, 10, 1},    {22050, 2.5f, 7, 0},
    {24000, 7, 2, 1},    {32000, 5, 0, 0},   {44100, 5, 5, 0},     {48000, 5, 5, 1},
    {48000, 9, 9, 0},    {64000, 1, 3, 0},   {88200, 6, 6, 1},     {96000, 3, 8, 0},
    {176400, 8, 4, 0},   {192000, 10, 1, 1}, {352800, 4, 10, 0},   {384000, 0.5f, 5, 0},
};

std::uint64_t hashBlock(const float* left, const float* right, std::uint32_t frames)
{
    Fnv1a64 hash;
    for (std::uint32_t i = 0; i < frames; ++i) {
        hash.add(left[i]);
        hash.add(right[i]);
    }
    return hash.hash;
}

// One instance and its deterministic workload, resumable block by block from any thread.
class JobRun {
public:
    JobRun(const Job& job, std::uint64_t seed)
        : host_(job.rate), random_(XorShift32::seeded(seed)), inL_(kMaxBlock), inR_(kMaxBlock), outL_(kMaxBlock),
          outR_(kMaxBlock), rate_(job.rate), framesLeft_(seconds(3.0))
    {
        if (host_.handle == nullptr) {
            return;
        }
        host_.speed = job.speed;
        host_.depth = job.depth;
        host_.input = job.input;
        host_.connectControls();
        host_.connectAudio(inL_.data(), inR_.data(), outL_.data(), outR_.data());
        host_.activate();
    }

    bool valid() const { return host_.handle != nullptr; }
    bool done() const { return framesLeft_ == 0; }
    const std::vector<std::uint64_t>& hashes() const { return hashes_; }
    const PluginInstance& instance() const { return *static_cast<const PluginInstance*>(host_.handle); }

    void step()
    {
        std::uint32_t frames = 1 + random_.below(kMaxBlock);
        if (frames > framesLeft_) {
            frames = static_cast<std::uint32_t>(framesLeft_);
        }
        if (random_.chance(0.2f)) {
            host_.speed = random_.between(-1.0f, 11.0f);
            host_.depth = random_.between(-1.0f, 11.0f);
            host_.input = random_.chance(0.5f) ? 1.0f : 0.0f;
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Two silent stretches, long enough for the gate to close, and it opens after each.
            const std::uint64_t frame = framesDone_ + i;
            if ((frame >= seconds(1.0) && frame < seconds(1.4)) || (frame >= seconds(2.2) && frame < seconds(2.5))) {
                inL_[i] = inR_[i] = 0.0f;
            } else {
                inL_[i] = 0.5f * random_.bipolar();
                inR_[i] = 0.5f * random_.bipolar();
            }
        }
        host_.run(frames);
        hashes_.push_back(hashBlock(outL_.data(), outR_.data(), frames));
        gateClosings_ += instance().gate.isSilent && !wasClosed_ ? 1 : 0;
        wasClosed_ = instance().gate.isSilent;
        framesLeft_ -= frames;
        framesDone_ += frames;
    }

    int gateClosings() const { return gateClosings_; }

private:
    std::uint64_t seconds(double s) const { return static_cast<std::uint64_t>(s * rate_); }

    PluginHost host_;
    XorShift32 random_;
    std::vector<float> inL_, inR_, outL_, outR_;
    double rate_;
    std::uint64_t framesLeft_;
    std::uint64_t framesDone_ = 0;
    bool wasClosed_ = false;
    int gateClosings_ = 0;
    std::vector<std::uint64_t> hashes_;
};

// C++17 has no std::barrier. Its lock also orders each round's work before the next round's,
// which is what lets an instance move to another thread.
class Barrier {
public:
    explicit Barrier(int count) : count_(count) {}
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const unsigned generation = generation_;
        if (++waiting_ == count_) {
            waiting_ = 0;
            ++generation_;
            changed_.notify_all();
        } else {
            changed_.wait(lock, [&] { return generation != generation_; });
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_;
    int waiting_ = 0;
    unsigned generation_ = 0;
};

void setFlushToZero(bool on)
{
    const std::uint64_t value = FlushToZeroScope::readRegister();
    FlushToZeroScope::writeRegister(on ? value | FlushToZeroScope::kFlushBits
                                       : value & ~FlushToZeroScope::kFlushBits);
}

TEST(Threads, ConcurrentInstancesMatchEachRunAlone)
{
    std::vector<std::vector<std::uint64_t>> alone(kInstances);
    std::vector<ChorusEngine> aloneEngine;
    std::vector<SilenceGate> aloneGate;
    for (int j = 0; j < kInstances; ++j) {
        JobRun run(kJobs[j], static_cast<std::uint64_t>(j));
        ASSERT_TRUE(run.valid()) << "instance " << j;
        while (!run.done()) {
            run.step();
        }
        EXPECT_EQ(run.gateClosings(), 2) << "instance " << j;
        alone[j] = run.hashes();
        aloneEngine.push_back(run.instance().engine);
        aloneGate.push_back(run.instance().gate);
    }

    std::vector<std::unique_ptr<JobRun>> runs(kInstances);
    Barrier barrier(kThreads);
    constexpr int kBlocksPerRound = 6;
    bool finished[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            setFlushToZero(t % 2 == 0);
            // Instantiation on two threads' worth of instances at once.
            for (int j = t; j < kInstances; j += kThreads) {
                runs[j] = std::make_unique<JobRun>(kJobs[j], static_cast<std::uint64_t>(j));
            }
            barrier.arriveAndWait();
            for (int round = 0;; ++round) {
                // The instances of this thread take turns block by block.
                for (int k = 0; k < kBlocksPerRound; ++k) {
                    for (int j = 0; j < kInstances; ++j) {
                        if ((j + round) % kThreads == t && runs[j]->valid() && !runs[j]->done()) {
                            runs[j]->step();
                        }
                    }
                }
                bool allDone = true;
                for (int j = 0; j < kInstances; ++j) {
                    if ((j + round) % kThreads == t && runs[j]->valid()) {
                        allDone = allDone && runs[j]->done();
                    }
                }
                finished[t] = allDone;
                barrier.arriveAndWait();
                bool everyone = true;
                for (bool f : finished) {
                    everyone = everyone && f;
                }
                barrier.arriveAndWait();
                if (everyone) {
                    break;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    for (int j = 0; j < kInstances; ++j) {
        SCOPED_TRACE("instance " + std::to_string(j) + " at " + std::to_string(kJobs[j].rate) + " Hz");
        ASSERT_TRUE(runs[j]->valid());
        const std::vector<std::uint64_t>& together = runs[j]->hashes();
        ASSERT_EQ(together.size(), alone[j].size());
        for (std::size_t b = 0; b < together.size(); ++b) {
            ASSERT_EQ(together[b], alone[j][b]) << "first different block: " << b;
        }
        EXPECT_TRUE(sameState(runs[j]->instance().engine, aloneEngine[j]));
        EXPECT_TRUE(sameState(runs[j]->instance().gate, aloneGate[j]));
    }
}

} // namespace
} // namespace tamberly::test
