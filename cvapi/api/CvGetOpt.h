// CvGetOpt: the commands' option parser.
//
//   CvGetOpt opt(argc, argv, "qf^h^u^o:X:");
//   if (opt.check_valid_optlist() != 0) { usage(); exit(1); }
//   for (int c; (c = opt.next()) != -1;) {
//       switch (c) {
//       case 'q': quiet = 1; break;
//       case 'o': out = opt.value(); break;
//       case 'u': { char **l = opt.list(); ...; opt.freelist(l); break; }
//       case '@': job words: opt.list() ...
//       }
//   }
//
// The specification is a string of option letters, each optionally followed
// by what it takes:
//   ":"  one value: the rest of the word when the letter ends a group
//        ("-ofile"), else the next word, whatever it holds;
//   "^"  a list: the words after the option up to the next option word;
//   "#"  a list as "^" whose first word may also begin with "+" or "-"
//        (signed numbers such as "-5");
//   "!%" a list of the following words that begin with "%".
// An option word is a word that begins with "-" and has more than that one
// character; "-" alone is an ordinary word.
//
// Items come back in command-line order. Words that belong to no option are
// returned as the letter '@', one item per run of such words, with the run
// as its list.
//
// Grouped letters: "-qv" is -q then -v. A letter that takes a value or a
// list ends its group: the rest of the word is its value (":") or the first
// word of its list.
//
// Unknown letters come back as '?' with the letter in optopt();
// check_valid_optlist reports the first unknown letter, and the first ":"
// option that has no value, through the default printer, and answers -1 (0
// when the whole line fits the specification).
//
// list() answers a heap array of heap copies (new[]), null-terminated, or
// null when the item has no words; freelist releases one.
#ifndef CVAPI_API_CVGETOPT_H
#define CVAPI_API_CVGETOPT_H

#include <string>
#include <vector>

class CvGetOpt {
  public:
    // argv[0] is the program and is never an item.
    CvGetOpt(int argc, char **argv, const char *spec);

    int check_valid_optlist();
    // The next item's letter, '@' for free words, '?' for an unknown letter,
    // -1 at the end.
    int next();
    // The value of the current ":" item, null for other items.
    const char *value() const;
    int listsize() const;
    char **list() const;
    static void freelist(char **list);
    // The unknown letter of the current '?' item.
    int optopt() const { return _optopt; }

  private:
    struct Item {
        int letter;   // '@', '?' or the option letter
        int unknown;  // the letter of a '?' item
        bool has_value;
        std::string value;
        std::vector<std::string> words;
        bool missing;  // ':' without a value
    };
    enum Kind { NONE, VALUE, LIST, SIGNED_LIST, PERCENT_LIST };
    Kind kind_of(int letter, bool *known) const;

    std::string _spec;
    std::vector<Item> _items;
    int _current;
    int _optopt;
};

#endif
