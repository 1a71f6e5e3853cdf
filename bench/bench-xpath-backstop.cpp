// The XPath evaluator's CPU time budget and memory allowance, measured on the
// shapes that cost the most per unit counted, in this process.
//
// Built once over the real evaluator (corvane-bench-xpath-backstop) and once
// over each copy of it with one weight at 0
// (corvane-bench-xpath-backstop-<weight>, made by plant-weight.cmake): the
// work a weight stands for is then counted nothing, and only the CPU time
// budget stops it. For each shape and document size it prints the thread's
// CPU time from the call to its return (compile, evaluation and the freeing
// of everything it made), the budget (xpathCpuBudget), their ratio, what
// stopped the evaluation and the work counted. A ratio past 1.25 is flagged
// OVER BUDGET; it is printed, not counted in the exit status (a time varies
// from run to run).
//
// The shapes, on a document of --size bytes (default 3,400,000, about the
// largest JSONP takes; --long adds 18,000,000, the WebSocket's):
//   visit  /r[count(b[count(//*) >= 0]) >= 0] over <r> full of <b/>: a walk
//          of the whole document at each node;
//   byte   300 nested translate() of the text of one element that fills
//          the document;
//   bulk   concat() of 40 copies of a 1.5 MB text, at each <a/> of the rest
//          of the document;
//   fresh  node-sets of every <a/> built again and again, each in fresh
//          memory;
//   move   preceding::*[1] from each node of chains 990 deep;
//   climb  namespace-uri() from each node of those chains;
//   attr   lang() from each child of a root of 20,000 attributes;
//   search contains() of 'AAx' in a run of 'A', at each <a/>.
// Then, over the real evaluator only, the memory row: namespace-uri() over
// chains of 990 nested elements whose names use 64 prefixes, all declared
// at the root, where the tables of answers hold millions of entries. It
// prints the bytes counted (peakBytes) beside the growth of this process'
// resident peak (VmHWM, reset through /proc/self/clear_refs, less VmRSS
// before), and the allowance. A counted peak below the measured growth by
// more than the allocator's own slack (5%) is flagged UNDERCOUNTED.
//
// The exit status is 1 when a document does not parse or a measurement did
// not run.
//
//   corvane-bench-xpath-backstop [--size BYTES] [--long]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tev-xpath.h"

#ifndef CORVANE_PLANTED_WEIGHT
#define CORVANE_PLANTED_WEIGHT ""
#endif

namespace {

namespace xades = tev::quessel::xades;

std::uint64_t threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

const char* stopName(const xades::XPathOutcome& outcome) {
    if (outcome.completed) return "completed";
    switch (outcome.stop) {
        case xades::XPathStop::Work: return "work";
        case xades::XPathStop::Memory: return "memory";
        case xades::XPathStop::Time: return "time";
        default: return outcome.textTooLong ? "text" : "none";
    }
}

struct Shape {
    const char* name;
    std::string document;
    std::string xpath;
};

std::vector<Shape> shapes(std::size_t size) {
    std::vector<Shape> all;
    all.push_back({"visit", "<r>" + repeated("<b/>", size / 4) + "</r>", "/r[count(b[count(//*) >= 0]) >= 0]"});
    std::string translations = "/r/t";
    for (int i = 0; i < 300; ++i) translations = "translate(" + translations + ", 'x', 'y')";
    all.push_back({"byte", "<r><t>" + std::string(size, 'x') + "</t></r>", "/r[string-length(" + translations + ") < 0]"});
    const std::size_t text = 1500000;
    std::string copies = "/r/t";
    for (int i = 1; i < 40; ++i) copies += ", /r/t";
    all.push_back({"bulk", "<r><t>" + std::string(text, 'x') + "</t>" + repeated("<a/>", (size - text) / 4) + "</r>",
                   "/r[count(a[string-length(concat(" + copies + ")) < 0]) >= 0]"});
    // Each count() builds the set of the union afresh; the sets grow by
    // doubling into blocks no earlier set freed.
    std::string unions = "count(//a | //a)";
    for (int i = 0; i < 30; ++i) unions += " + count(//a | //a)";
    all.push_back({"fresh", "<r>" + repeated("<a/>", size / 4) + "</r>", "/r[" + unions + " < 0]"});
    // From each node of chains 990 deep, the preceding axis climbs its chain
    // to the first node it hands on.
    std::string chain = repeated("<e>", 990) + repeated("</e>", 990);
    all.push_back({"move", "<r>" + repeated(chain, size / chain.size()) + "</r>",
                   "/r[count(//e[preceding::*[1]]) >= 0]"});
    // namespace-uri() from each node of the same chains, nothing declared.
    all.push_back({"climb", "<r>" + repeated(chain, size / chain.size()) + "</r>",
                   "/r[count(//*[namespace-uri() = 'x']) >= 0]"});
    // lang() from each child of a root of 20,000 attributes.
    std::string attributes = "<r";
    for (int i = 0; i < 20000; ++i) attributes += " z" + std::to_string(i) + "=\"\"";
    attributes += ">";
    all.push_back({"attr", attributes + repeated("<b/>", (size - attributes.size()) / 4) + "</r>",
                   "/r[count(b[lang('en')]) >= 0]"});
    // A search over a run of its pattern's first byte, at each <a/>.
    const std::size_t run = size / 3;
    all.push_back({"search", "<r><t>" + std::string(run, 'A') + "</t>" + repeated("<a/>", (size - run) / 4) + "</r>",
                   "/r[count(a[contains(/r/t, 'AAx')]) >= 0]"});
    return all;
}

long statusKiB(const char* field) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long value = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') value = std::atol(line + length + 1);
    }
    std::fclose(status);
    return value;
}

// Chains of 990 nested elements named with 64 prefixes in turn, all bound at
// the root, filling about `size` bytes.
std::string prefixedChains(std::size_t size) {
    std::string text = "<r";
    for (int p = 0; p < 64; ++p) text += " xmlns:p" + std::to_string(p) + "=\"urn:p" + std::to_string(p) + "\"";
    text += ">";
    while (text.size() < size) {
        std::string close;
        for (int depth = 0; depth < 990; ++depth) {
            const std::string name = "p" + std::to_string(depth % 64) + ":e";
            text += "<" + name + ">";
            close = "</" + name + ">" + close;
        }
        text += close;
    }
    return text + "</r>";
}

bool memoryRow(std::size_t size) {
    const std::string text = prefixedChains(size);
    pugi::xml_document tree;
    if (!tree.load_string(text.c_str())) {
        std::printf("  memory: the document of chains does not parse\n");
        return false;
    }
    const xades::XPathAllowance allowance = xades::xpathAllowance(text.size());
    const int clear = ::open("/proc/self/clear_refs", O_WRONLY);
    const bool reset = clear >= 0 && ::write(clear, "5", 1) == 1;
    if (clear >= 0) ::close(clear);
    const long before = statusKiB("VmRSS");
    std::vector<pugi::xpath_node> nodes;
    const std::uint64_t cpuBefore = threadCpuNs();
    const xades::XPathOutcome outcome =
        xades::selectByXPath(tree, "/r[count(//*[namespace-uri() = 'x']) >= 0]", allowance, &nodes);
    const double cpu = static_cast<double>(threadCpuNs() - cpuBefore) / 1e9;
    const long peak = statusKiB("VmHWM");
    if (!reset || before < 0 || peak < 0) {
        std::printf("  memory: the resident peak could not be measured\n");
        return false;
    }
    const double counted = static_cast<double>(outcome.peakBytes) / (1 << 20);
    const double grown = static_cast<double>(peak - before) / 1024;
    const double limit = static_cast<double>(allowance.memory) / (1 << 20);
    std::printf("  memory %6.1f MB  counted %7.1f MiB  resident growth %7.1f MiB  allowance %7.1f MiB  %-9s"
                " cpu %.2f s of %.2f%s%s\n",
                static_cast<double>(text.size()) / 1e6, counted, grown, limit, stopName(outcome), cpu,
                static_cast<double>(xades::xpathCpuBudget(text.size())) / 1e9,
                grown > counted * 1.05 ? "  UNDERCOUNTED" : "", grown > limit * 1.05 ? "  OVER ALLOWANCE" : "");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes{3400000};
    bool longRun = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            sizes = {static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10))};
        } else if (std::strcmp(argv[i], "--long") == 0) {
            longRun = true;
        } else {
            std::fprintf(stderr, "usage: %s [--size BYTES] [--long]\n", argv[0]);
            return 2;
        }
    }
    if (longRun) sizes.push_back(18000000);
    const std::string planted = CORVANE_PLANTED_WEIGHT;
    std::printf("\nXPath CPU backstop, %s\n", planted.empty() ? "the evaluator as built"
                                                              : ("the evaluator with " + planted + " at 0").c_str());
    std::printf("  shape    document  cpu s   budget s  ratio  stopped by  work (M units)\n");
    int status = 0;
    for (const std::size_t size : sizes) {
        for (const Shape& shape : shapes(size)) {
            pugi::xml_document tree;
            if (!tree.load_string(shape.document.c_str())) {
                std::printf("  %-7s the document does not parse\n", shape.name);
                status = 1;
                continue;
            }
            const xades::XPathAllowance allowance = xades::xpathAllowance(shape.document.size());
            std::vector<pugi::xpath_node> nodes;
            const std::uint64_t before = threadCpuNs();
            const xades::XPathOutcome outcome = xades::selectByXPath(tree, shape.xpath, allowance, &nodes);
            const double cpu = static_cast<double>(threadCpuNs() - before) / 1e9;
            const double budget = static_cast<double>(allowance.cpuNanoseconds) / 1e9;
            std::printf("  %-7s %6.1f MB  %6.2f  %7.2f   %5.2f  %-10s  %9.1f%s\n", shape.name,
                        static_cast<double>(shape.document.size()) / 1e6, cpu, budget, cpu / budget,
                        stopName(outcome), static_cast<double>(outcome.work) / 1e6,
                        cpu > 1.25 * budget ? "  OVER BUDGET" : "");
        }
        if (planted.empty() && !memoryRow(size)) status = 1;
    }
    return status;
}
