// The one unit that compiles Asio, its TLS layer and Beast (separate compilation keeps every other
// unit that includes them light).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
