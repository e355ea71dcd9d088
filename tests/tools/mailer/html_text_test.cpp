/*
 * Pins the exact text that HtmlToText returns for a table of small HTML inputs. Blocks and br turn
 * into CRLF breaks, inline elements run together, links become [text](target), and elements such
 * as scripts, form controls and templates vanish with their content.
 */
#include "tools/mailer/html_text.h"

#include <gtest/gtest.h>

namespace kd::mailer {
namespace {

TEST(HtmlToTextTest, Cases) {
  // Block edges that meet merge into one break, and none is left at either end, so three nested
  // blocks around x give just x. Each br counts by itself: two in a row leave an empty line.
  struct Case {
    std::string html, want;
  } cases[] = {
      {"<p>Hello</p><p>Click <a href=\"x\">here</a></p>", "Hello\r\nClick [here](x)"},
      {"", ""},
      {"just text", "just text"},
      {"<p>  lots   of\n\t space  </p>", "lots of space"},
      {"<div>a<br>b</div>", "a\r\nb"},
      {"Hello<br><br>World", "Hello\r\n\r\nWorld"},
      {"<ul><li>one</li><li> two</li></ul>", "- one\r\n- two"},
      {"<span>a</span><strong>b</strong><em>c</em>", "abc"},
      {"<table><tr><td>a</td><td>b</td></tr></table>", "a\r\nb"},
      {"<div><div><p>x</p></div></div>", "x"},
      // The whitespace between two blocks stays as one space before the break.
      {"<p>a</p>\n<p>b</p>", "a \r\nb"},
      {"<a href=\"\"></a>", "[LINK]"},
      {"<a>  text </a>", "[text]"},
      {"<a href=\"https://x.io/?a=1&amp;b=2\"><b>go</b> now</a>",
       "[go now](https://x.io/?a=1&b=2)"},
      {"<div>see <a href=\"/y\"><div> block </div></a> end</div>", "see [block](/y) end"},
      {"<style>p{color:red}</style><script>alert(1)</script><p>kept</p>", "kept"},
      {"<img src=x alt=y><button>no</button><form><label>f</label><input value=v></form>text",
       "text"},
      {"<select><option>o</option></select><textarea>t</textarea><svg><text>s</text></svg>ok",
       "ok"},
      {"<template><p>hidden</p></template><iframe>i</iframe><object>o</object>shown", "shown"},
      {"<head><title>T</title></head><body><p>B</p></body>", "T\r\nB"},
      {"<p>unclosed <b>bold", "unclosed bold"},
      {"<p>Ünïcödé &amp; &lt;tags&gt;</p>", "Ünïcödé & <tags>"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed input identifies the failing
  // row.
  for (const auto& c : cases) EXPECT_EQ(HtmlToText(c.html), c.want) << c.html;
}

}  // namespace
}  // namespace kd::mailer
