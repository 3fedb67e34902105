// The compiled parts of Asio and Beast, made once for the whole build: every file that
// includes their headers sees BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (set on the core's targets) and so only declares the
// library functions that are not templates, instead of compiling them again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
