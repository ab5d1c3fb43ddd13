// Every GraphQL document the Shopify services send, listed once: the schema
// check (scripts/check-graphql-documents) validates each one against the
// published Admin API schema, so a document the library sends is one it
// lists here.
//
//   for (const auto& [name, text] : graphql_documents::ALL_DOCUMENTS) validate(name, text);
//
// The documents themselves stay beside the readers of their answers
// (graphql_client, graphql_orders, bulk_export). The documents a bulk
// operation runs are composed from a filter (bulk_export::orders_document)
// and are checked in the forms the library composes.
#pragma once

#include <array>
#include <string_view>

#include "integrations/shopify/bulk_export.hpp"
#include "integrations/shopify/graphql_client.hpp"
#include "integrations/shopify/graphql_orders.hpp"

namespace integrations::shopify::graphql_documents {

// A document with the name it is declared under.
struct NamedDocument {
  std::string_view name;
  std::string_view text;
};

inline const std::array<NamedDocument, 13> ALL_DOCUMENTS{{
    {"RETURNS_FOR_ORDER_QUERY", graphql_client::RETURNS_FOR_ORDER_QUERY},
    {"REVERSE_TRACKING_QUERY", graphql_client::REVERSE_TRACKING_QUERY},
    {"ORDER_RETURNS_PAGE_QUERY", graphql_client::ORDER_RETURNS_PAGE_QUERY},
    {"RETURN_LINE_ITEMS_PAGE_QUERY", graphql_client::RETURN_LINE_ITEMS_PAGE_QUERY},
    {"REVERSE_FULFILLMENT_ORDERS_PAGE_QUERY", graphql_client::REVERSE_FULFILLMENT_ORDERS_PAGE_QUERY},
    {"REVERSE_DELIVERIES_PAGE_QUERY", graphql_client::REVERSE_DELIVERIES_PAGE_QUERY},
    {"ORDERS_PAGE_QUERY", graphql_orders::ORDERS_PAGE_QUERY},
    {"CUSTOMER_ORDERS_PAGE_QUERY", graphql_orders::CUSTOMER_ORDERS_PAGE_QUERY},
    {"ORDER_FULFILLMENTS_QUERY", graphql_orders::ORDER_FULFILLMENTS_QUERY},
    {"FULFILLMENT_LINE_ITEMS_PAGE_QUERY", graphql_orders::FULFILLMENT_LINE_ITEMS_PAGE_QUERY},
    {"BULK_RUN_QUERY_MUTATION", bulk_export::BULK_RUN_QUERY_MUTATION},
    {"BULK_OPERATION_QUERY", bulk_export::BULK_OPERATION_QUERY},
    {"BULK_CANCEL_MUTATION", bulk_export::BULK_CANCEL_MUTATION},
}};

}  // namespace integrations::shopify::graphql_documents
