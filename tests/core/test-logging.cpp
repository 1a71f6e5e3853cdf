#include "crash-handler.h"
#include "test-support.h"
#include "tev-logging.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string kE = "\xc3\xa9";  // "é"

// Qt's decoder as the judge: well-formed UTF-8 decodes and encodes back to
// the same bytes, anything else comes back with replacement characters.
bool isValidUtf8(const std::string& bytes) {
    const QByteArray raw = QByteArray::fromStdString(bytes);
    return QString::fromUtf8(raw).toUtf8() == raw;
}

// What a line holds after "[default] ".
std::string messageOf(const QByteArray& line) {
    const int at = line.indexOf("[default] ");
    return at < 0 ? std::string() : line.mid(at + 10).toStdString();
}

}  // namespace

TEST(Logging, LinesHaveTheAgreedFormatAndReachTheFileAtOnce) {
    corvane::test::clearLog();
    LOG(INFO) << "Quessel : " << "hello";
    LOG(ERROR) << "PKCS11 : " << "failure";
    const QString log = QString::fromStdString(corvane::test::readLog());
    const QStringList lines = log.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << log.toStdString();
    const QRegularExpression line(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (INFO|ERROR) \[default\] .+$)");
    EXPECT_TRUE(line.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("INFO [default] Quessel : hello"));
    EXPECT_TRUE(lines[1].endsWith("ERROR [default] PKCS11 : failure"));
}

// Messages carry text from web pages: whatever it holds, one entry is one
// line of valid UTF-8, its control characters and the bytes that are not
// UTF-8 (a lone lead or continuation byte, a cut sequence, an overlong form,
// a surrogate, a value beyond U+10FFFF) visible as escapes, the rest unchanged.
TEST(Logging, ControlCharactersAndBytesThatAreNotUtf8AreWrittenEscaped) {
    corvane::test::clearLog();
    LOG(INFO) << "Zu Service: " << "Callback: a\r\n1999-01-01 00:00:00,000 INFO [default] forged\tb\x01\x7f"
              << "\x1b[2K\xc2\x85\xe2\x80\xa8\xe2\x80\xa9|\\n \xc3\xa7 \xe2\x82\xac \xf0\x9f\x94\x8f"
              << " \xff\xfe \x80 \xc3( \xc2\n \xe2\x82 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xc3";
    const std::string log = corvane::test::readLog();
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_TRUE(isValidUtf8(log)) << log;
    const std::string expected = "INFO [default] Zu Service: Callback: a\\r\\n1999-01-01 00:00:00,000 INFO [default] "
                                 "forged\\tb\\x01\\x7f\\x1b[2K\\u0085\\u2028\\u2029|\\n \xc3\xa7 \xe2\x82\xac \xf0\x9f\x94\x8f"
                                 " \\xff\\xfe \\x80 \\xc3( \\xc2\\n \\xe2\\x82 \\xc0\\xaf \\xed\\xa0\\x80"
                                 " \\xf4\\x90\\x80\\x80 \\xc3\n";
    ASSERT_GE(log.size(), expected.size());
    EXPECT_EQ(log.substr(log.size() - expected.size()), expected) << log;
}

namespace {

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The lines "thread T line N" in `text` (the previous file, then the log):
// whether each thread's lines follow each other with none missing, from
// `from[T]` when given (else from where its lines start), and when `last` is
// given, up to `last[T]` for each thread that has lines there (the files hold
// the latest lines, so a thread's are there up to its last or not at all).
// Lines of other forms are counted in `others`.
::testing::AssertionResult linesFollowOn(const QByteArray& text, int threads, const long* from, const long* last,
                                         int* others) {
    static const QRegularExpression entry(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO \[default\] thread (\d) line (\d+)( x+)?$)");
    std::vector<long> next(std::size_t(threads), -1);
    if (from) next.assign(from, from + threads);
    *others = 0;
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty()) continue;
        const QRegularExpressionMatch match = entry.match(QString::fromLatin1(line));
        if (!match.hasMatch()) {
            ++*others;
            continue;
        }
        const std::size_t t = match.captured(1).toUInt();
        const long i = match.captured(2).toLong();
        if (t >= next.size()) return ::testing::AssertionFailure() << "thread " << t;
        if (next[t] >= 0 && i != next[t]) {
            return ::testing::AssertionFailure() << "thread " << t << ": line " << i << " after " << next[t] - 1;
        }
        next[t] = i + 1;
    }
    for (std::size_t t = 0; last && t < next.size(); ++t) {
        if (next[t] >= 0 && next[t] != last[t] + 1) {
            return ::testing::AssertionFailure() << "thread " << t << " ends at " << next[t] - 1;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// When the file reaches 10000 bytes, what it held is kept beside as NAME.1
// (replacing the older one, with the same access rights) and the log goes
// on in an empty NAME: the two files hold the latest lines without a gap,
// neither grows past the limit by more than a line, and lines that four
// threads log at once, written in batches that fill the file several times,
// follow on across the boundary as well.
TEST(Logging, FileRollsOverIntoThePreviousFileWhenItReaches10000Bytes) {
    corvane::test::clearLog();
    const QString path = QString::fromStdString(corvane::test::logFilePath());
    const QString previous = path + ".1";
    QFile::remove(previous);
    const std::string filler(100, 'x');
    qint64 largest = 0;
    qint64 size = 0;
    int rollovers = 0;
    for (int i = 0; i < 300; ++i) {
        LOG(INFO) << "thread 0 line " << i << " " << filler;
        tev::logging::flush();
        const qint64 now = QFileInfo(path).size();
        if (now < size) ++rollovers;
        size = now;
        largest = std::max({largest, now, QFileInfo(previous).size()});
    }
    EXPECT_GE(rollovers, 2);
    EXPECT_LE(largest, 10000 + 200);
    EXPECT_LT(QFileInfo(path).size(), 10000);
    EXPECT_GE(QFileInfo(previous).size(), 10000);
    EXPECT_EQ(QFileInfo(previous).permissions(), QFileInfo(path).permissions());
    const QByteArray before = fileBytes(previous);
    EXPECT_FALSE(before.contains("thread 0 line 0 ")) << "the older previous file was not replaced";
    const long last = 299;
    int others = 0;
    EXPECT_TRUE(linesFollowOn(before + fileBytes(path), 1, nullptr, &last, &others));
    EXPECT_EQ(others, 0);

    corvane::test::clearLog();
    QFile::remove(previous);
    constexpr int kThreads = 4;
    constexpr long kLines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &filler] {
            for (long i = 0; i < kLines; ++i) LOG(INFO) << "thread " << t << " line " << i << " " << filler.substr(0, 30);
        });
    }
    for (std::thread& thread : threads) thread.join();
    tev::logging::flush();
    const long lasts[kThreads] = {kLines - 1, kLines - 1, kLines - 1, kLines - 1};
    EXPECT_TRUE(linesFollowOn(fileBytes(previous) + fileBytes(path), kThreads, nullptr, lasts, &others));
    EXPECT_EQ(others, 0);
    EXPECT_LT(QFileInfo(path).size(), 10000);
    EXPECT_GE(QFileInfo(previous).size(), 10000);
    EXPECT_LE(QFileInfo(previous).size(), 10000 + 200);
}

TEST(Logging, ClearingTheLogLeavesNoGapBehindTheNextLine) {
    for (int i = 0; i < 20; ++i) LOG(INFO) << std::string(200, 'y');
    corvane::test::clearLog();
    LOG(INFO) << "after clearing";
    const std::string log = corvane::test::readLog();
    EXPECT_EQ(log.find('\0'), std::string::npos);
    EXPECT_LT(log.size(), 200u) << log.size();
    EXPECT_NE(log.find("after clearing"), std::string::npos);
}


// A text of a page is shown by its first 256 bytes and its length, and a
// line's message, whoever wrote it, by its first 1024 bytes once escaped:
// both cut at a character boundary, never inside "é" or an escape, so the
// log stays UTF-8 and no line can empty it.
TEST(Logging, LongTextsAndLinesAreCutAtACharacterBoundaryWithTheirLength) {
    using tev::logging::shownText;
    const std::string rest(100000, 'z');
    EXPECT_EQ(shownText("https://page.example/"), "https://page.example/");
    const std::string fits = std::string(254, 'a') + kE;
    EXPECT_EQ(shownText(fits), fits);
    EXPECT_EQ(shownText(std::string(255, 'a') + kE + rest), std::string(255, 'a') + "... (100257 bytes)");
    EXPECT_EQ(shownText(fits + rest), fits + "... (100256 bytes)");
    EXPECT_EQ(shownText(std::string(255, 'a') + "\xff" + rest), std::string(255, 'a') + "\xff... (100256 bytes)");

    corvane::test::clearLog();
    const std::string whole(1024, 'w');
    LOG(INFO) << whole;
    LOG(INFO) << std::string(1023, 'c') << kE << rest;
    LOG(INFO) << std::string(1020, 'e') << '\x01' << rest;
    LOG(INFO) << std::string(1021, 'd') << '\x01' << rest;
    LOG(INFO) << "Quessel : Signer Claimed Role: " << shownText(std::string(255, 'r') + kE + rest);
    LOG(INFO) << std::string(1020, 'f') << "\xff\xfe" << rest;
    const std::string log = corvane::test::readLog();
    EXPECT_TRUE(isValidUtf8(log));
    QList<QByteArray> lines = QByteArray::fromStdString(log).split('\n');
    ASSERT_EQ(lines.size(), 7) << log.substr(0, 2000);
    EXPECT_EQ(messageOf(lines[0]), whole);
    EXPECT_EQ(messageOf(lines[1]), std::string(1023, 'c') + "... (101025 bytes)");
    EXPECT_EQ(messageOf(lines[2]), std::string(1020, 'e') + "\\x01... (101021 bytes)");
    EXPECT_EQ(messageOf(lines[3]), std::string(1021, 'd') + "... (101022 bytes)");
    EXPECT_EQ(messageOf(lines[4]), "Quessel : Signer Claimed Role: " + std::string(255, 'r') + "... (100257 bytes)");
    EXPECT_EQ(messageOf(lines[5]), std::string(1020, 'f') + "\\xff... (101022 bytes)");
}

namespace {
// A value whose conversion logs on its own, like an accessor that reports a
// failure while the caller's line is being streamed.
std::string valueThatLogs() {
    LOG(ERROR) << "Certificate : " << "inner failure";
    return "value";
}
}  // namespace

TEST(Logging, ALineLoggedWhileAnotherIsStreamedLeavesBothWhole) {
    corvane::test::clearLog();
    LOG(INFO) << "Quessel : " << "outer " << valueThatLogs() << " end";
    const QStringList lines = QString::fromStdString(corvane::test::readLog()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << corvane::test::readLog();
    EXPECT_TRUE(lines[0].endsWith("ERROR [default] Certificate : inner failure")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith("INFO [default] Quessel : outer value end")) << lines[1].toStdString();
}

namespace {

void crashOnSignal(int signalNumber) { corvane::crash::report(signalNumber, nullptr); }

}  // namespace

// The crash hook of the programs, run on a thread that logs while three
// others log too (so often on the thread that is writing the log, in the
// middle of its work), once that thread has logged a number of lines that
// changes from round to round: the crash line, in the line format, is the
// last line, every line is whole, and no line queued before it is missing.
// In every other round the log keeps its size limit, rolls over many times
// meanwhile, and no line is missing across the previous file and the log.
TEST(Logging, CrashLineComesLastAfterEveryLineQueuedBeforeIt) {
    constexpr int kThreads = 4;
    const QRegularExpression crash(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR \[default\] Catastrophic error occurred with signal 11$)");
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        const bool bounded = round % 2 == 1;
        const std::string path = (corvane::test::privateFolder() + "/crash.log").toStdString();
        const std::string previous = path + ".1";
        std::remove(path.c_str());
        std::remove(previous.c_str());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            tev::logging::configure(path);
            // Nothing is rolled away: every line must be there.
            if (!bounded) el::Loggers::reconfigureAllLoggers(el::ConfigurationType::MaxLogFileSize, "0");
            corvane::crash::prepare("Catastrophic error occurred with signal ");
            corvane::crash::hook(crashOnSignal, {SIGSEGV});
            static std::atomic<long> logged[kThreads];
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([t] {
                    for (long i = 0;; ++i) {
                        LOG(INFO) << "thread " << t << " line " << i;
                        logged[t].store(i + 1);
                    }
                });
            }
            const int victim = round % kThreads;
            while (logged[victim].load() < 1 + round * 11) std::this_thread::yield();
            pthread_kill(threads[std::size_t(victim)].native_handle(), SIGSEGV);
            for (;;) pause();
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV);

        const QByteArray text = fileBytes(QString::fromStdString(path));
        ASSERT_TRUE(text.endsWith('\n')) << text.right(100).toStdString();
        QList<QByteArray> lines = text.split('\n');
        lines.removeLast();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(crash.match(QString::fromLatin1(lines.last())).hasMatch()) << text.right(200).toStdString();
        const QByteArray before = fileBytes(QString::fromStdString(previous));
        if (!bounded) {
            EXPECT_TRUE(before.isEmpty());
        }
        // Each thread's lines in order, none missing: from its first line
        // while nothing has been rolled away, else from wherever they start.
        const long first[kThreads] = {};
        int others = 0;
        EXPECT_TRUE(linesFollowOn(before + text, kThreads, before.isEmpty() ? first : nullptr, nullptr, &others));
        EXPECT_EQ(others, 1) << "only the crash line has another form";
    }
}

// A crash before the program has logged anything still has its line written
// into the program's own log file, which logging was configured with.
TEST(Logging, ACrashBeforeTheFirstLineIsLoggedInTheConfiguredFile) {
    LOG(INFO) << "a line of the parent's log";
    const QString path = corvane::test::privateFolder() + "/early/early.log";
    QFile::remove(path);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tev::logging::configure(path.toStdString());
        corvane::crash::prepare("Catastrophic error occurred with signal ");
        corvane::crash::hook(crashOnSignal, {SIGSEGV});
        raise(SIGSEGV);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV);
    const QByteArray text = fileBytes(path);
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR \[default\] )"
                                   R"(Catastrophic error occurred with signal 11\n$)")
                    .match(QString::fromLatin1(text))
                    .hasMatch())
        << text.toStdString();
    EXPECT_FALSE(corvane::test::readLog().find("Catastrophic") != std::string::npos);
}
