grammar LuceneRegex;

// The literals below become implicit tokens numbered in the order they first occur.
singleRegExp
    : regExp EOF
    ;

regExp
    : left=regExp op='|' right=regExp      # UnionExp
    | left=regExp op='&' right=regExp      # InterExp
    | repeatTest+                          # ConcatExp
    ;

repeatTest
    : repeatTest repeatSuffix              # RepeatExp
    | complTest                            # RepeatTest_
    ;

repeatSuffix
    : '?'                                  # OptionalRepeat
    | '*'                                  # AtLeastZero
    | '+'                                  # AtLeastOne
    | '{' n=number '}'                     # ExactlyN
    | '{' n=number ',' '}'                 # AtLeastN
    | '{' m=number ',' n=number '}'        # BetweenMandN
    ;

complTest
    : op='~' complTest                     # ComplExp
    | charClassTest                        # ComplTest_
    ;

charClassTest
    : '[' negate='^'? dash='-'? charClass+ ']'   # CharClassExp
    | simpleExp                                  # CharClassTest_
    ;

charClass
    : low=charExp '-' high=charExp         # CharRange
    | charExp                              # CharClass_
    ;

simpleExp
    : '@'                                  # AnyStr
    | '.'                                  # AnyChar
    | QUOTED_STR                           # QuotedStr
    | '(' regExp ')'                       # Group
    | '<' low=number '-' high=number '>'   # Interval
    | '#'                                  # EmptySet
    | charExp                              # SimpleExp_
    ;

charExp
    : ESCAPED_CHAR                         # EscapedChar
    | (DEFAULT_CHAR | number | ',')        # UnescapedChar
    ;

number
    : DIGITS
    ;

DIGITS
    : [0-9]+
    ;

QUOTED_STR
    : '"' .*? '"'
    ;

ESCAPED_CHAR
    : '\\' .
    ;

DEFAULT_CHAR
    : ~["\\]
    ;
