// The CPU time budget of an evaluation holds whatever its weights are. This
// program is built over a copy of the evaluator with one weight at 0
// (CORVANE_PLANTED_WEIGHT names it), so that the work it stands for is
// counted nothing: the shape each weight prices, with a work allowance that
// never runs out, must still be stopped by its CPU time budget, not run to
// its end. The budget is a small fraction of what each shape takes, so that
// only the stop's reason is asserted, never a speed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tev-xpath.h"

namespace xades = tev::quessel::xades;

namespace {

constexpr unsigned kParse = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                            pugi::parse_comments | pugi::parse_pi;

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

}  // namespace

TEST(XPathBackstop, StopsEveryShapeWithinItsCpuBudgetWhateverItsWeights) {
    const std::string text = repeated("x", 10000);
    std::string translations = "/r/t";
    for (int i = 0; i < 300; ++i) translations = "translate(" + translations + ", 'x', 'y')";
    std::string copies = "/r/t";
    for (int i = 1; i < 40; ++i) copies += ", /r/t";
    struct Case {
        std::string document;
        std::string xpath;
    };
    const Case cases[] = {
        // A node visited: an inner walk of the whole document at each <b/>.
        {"<r>" + repeated("<b/>", 3000) + "</r>", "/r[count(b[count(//*) >= 0]) >= 0]"},
        // A byte looked at one by one: 300 nested translate() of 100 KB.
        {"<r><t>" + repeated(text, 10) + "</t></r>", "/r[string-length(" + translations + ") < 0]"},
        // A byte copied in bulk: 40 copies of 100 KB at each of 200 <a/>.
        {"<r><t>" + repeated(text, 10) + "</t>" + repeated("<a/>", 200) + "</r>",
         "/r[count(a[string-length(concat(" + copies + ")) < 0]) >= 0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xpath.substr(0, 60));
        pugi::xml_document tree;
        ASSERT_TRUE(tree.load_string(c.document.c_str(), kParse));
        xades::XPathAllowance allowance = xades::xpathAllowance(c.document.size());
        allowance.work = UINT64_MAX / 2;
        allowance.cpuNanoseconds = 2000000;  // 2 ms: each shape takes tens of ms at the least
        std::vector<pugi::xpath_node> nodes;
        const xades::XPathOutcome outcome = xades::selectByXPath(tree, c.xpath, allowance, &nodes);
        EXPECT_FALSE(outcome.completed) << "with " << CORVANE_PLANTED_WEIGHT << " at 0";
        EXPECT_EQ(outcome.stop, xades::XPathStop::Time) << "with " << CORVANE_PLANTED_WEIGHT << " at 0";
        EXPECT_TRUE(nodes.empty());
    }
}
