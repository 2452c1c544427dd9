// Beast and Asio are compiled here once for the whole program, so that the many
// files that use them only parse their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
